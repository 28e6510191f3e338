/*
 * Turns errno values into the error numbers the platform layer reports, keeps the latest one per
 * thread, and finds the text to print for a number. A failing operation calls
 * SetLastErrorFromErrno, which maps errno and stores the result; its caller reads that with
 * GetLastError and can pass it to ErrorText. The table and the mapping hold no state that changes,
 * so only the stored number depends on the thread. Success does not clear it, so it means
 * something only after a call has reported failure.
 */
#include "platform/error.h"

#include <cerrno>

namespace platform {
namespace {

// One row of the table below. ErrorText searches by value, so the order of rows carries no
// meaning, but if a code appeared twice only its first row would ever be used.
struct ErrorTextRow {
    // Unsigned and 32 bits wide because kStatusAccessViolation, 0xC0000005, would not fit a signed
    // 32-bit integer.
    uint32_t code;
    // Only the pointer is kept, so it must refer to text that lives as long as the program, as a
    // string literal does.
    const char* text;
};

// Our own wording; every text ends in CR LF as the commands print it.
constexpr ErrorTextRow kErrorTexts[] = {
    {kErrorSuccess, "The operation completed successfully.\r\n"},
    {kErrorInvalidFunction, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The file was not found.\r\n"},
    {kErrorPathNotFound, "The path was not found.\r\n"},
    {kErrorTooManyOpenFiles, "Too many files are open.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is not valid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough memory to complete the operation.\r\n"},
    {kErrorWriteFault, "The device could not be written.\r\n"},
    {kErrorReadFault, "The device could not be read.\r\n"},
    {kErrorSharingViolation, "The file is in use by another process.\r\n"},
    {kErrorHandleDiskFull, "The disk is full.\r\n"},
    {kErrorNotSupported, "The request is not supported.\r\n"},
    {kErrorFileExists, "The file exists.\r\n"},
    {kErrorInvalidParameter, "A parameter is not valid.\r\n"},
    {kErrorBrokenPipe, "The pipe has been ended.\r\n"},
    {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrorInsufficientBuffer, "The buffer is too small for the data.\r\n"},
    {kErrorDirNotEmpty, "The directory is not empty.\r\n"},
    {kErrorAlreadyExists, "The file or directory already exists.\r\n"},
    {kErrorFilenameTooLong, "The file name is too long.\r\n"},
    {kErrorNoData, "The pipe is being closed.\r\n"},
    {kErrorWaitTimeout, "The wait operation timed out.\r\n"},
    {kErrorInvalidServiceControl, "The requested control is not valid for this service.\r\n"},
    {kErrorServiceRequestTimeout,
     "The service did not respond to the start or control request in time.\r\n"},
    {kErrorServiceNoThread, "A thread could not be created for the service.\r\n"},
    {kErrorServiceDatabaseLocked, "The service database is locked.\r\n"},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running.\r\n"},
    {kErrorServiceDoesNotExist,
     "The specified service does not exist as an installed service.\r\n"},
    {kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages now.\r\n"},
    {kErrorServiceNotActive, "The service has not been started.\r\n"},
    {kErrorFailedServiceControllerConnect,
     "The service process could not connect to the service controller.\r\n"},
    {kErrorExceptionInService, "An exception occurred in the service.\r\n"},
    {kErrorProcessAborted, "The process ended unexpectedly.\r\n"},
    {kErrorServiceMarkedForDelete, "The service has been marked for deletion.\r\n"},
    {kErrorServiceExists, "The service already exists.\r\n"},
    {kErrorNoSuchUser, "The user does not exist.\r\n"},
    {kErrorLogonFailure, "Logon failure: unknown user name or bad password.\r\n"},
    {kWsaeIntr, "A blocking operation was interrupted.\r\n"},
    {kWsaeAcces, "Access to the socket was refused.\r\n"},
    {kWsaeFault, "A bad address was given to a socket call.\r\n"},
    {kWsaeInval, "An invalid argument was given to a socket call.\r\n"},
    {kWsaeMFile, "Too many sockets are open.\r\n"},
    {kWsaeWouldBlock, "The socket operation would block.\r\n"},
    {kWsaeInProgress, "A socket operation is in progress.\r\n"},
    {kWsaeNotSock, "The descriptor is not a socket.\r\n"},
    {kWsaeMsgSize, "The message is larger than the buffer.\r\n"},
    {kWsaeAddrInUse, "The address is already in use.\r\n"},
    {kWsaeAddrNotAvail, "The requested address is not available on this host.\r\n"},
    {kWsaeNetDown, "The network is down.\r\n"},
    {kWsaeNetUnreach, "The network cannot be reached.\r\n"},
    {kWsaeConnAborted, "The connection was aborted by this host.\r\n"},
    {kWsaeConnReset, "The connection was reset by the peer.\r\n"},
    {kWsaeNoBufs, "No buffer space is available for the socket.\r\n"},
    {kWsaeNotConn, "The socket is not connected.\r\n"},
    {kWsaeShutdown, "The socket has been shut down.\r\n"},
    {kWsaeTimedOut, "The connection attempt timed out.\r\n"},
    {kWsaeConnRefused, "The connection was refused.\r\n"},
    {kWsaeHostUnreach, "The host cannot be reached.\r\n"},
    {kWsaHostNotFound, "The host is not known.\r\n"},
    {kStatusAccessViolation, "The process accessed memory it may not use.\r\n"},
};

// Each thread starts with kErrorSuccess and sees only its own value, so no lock is needed. A
// number must be handed over explicitly if another thread is to report it.
thread_local uint32_t tLastError = kErrorSuccess;

}  // namespace

// Walks the table from the top and copies the text of the first match, so the caller owns the
// string. For example, 5 gives "Access is denied." with its CR LF.
std::optional<std::string> ErrorText(uint32_t code) {
    for (const ErrorTextRow& row : kErrorTexts) {
        if (row.code == code) {
            return std::string(row.text);
        }
    }
    // Every number that ErrorFromErrno can return has a row, so this is reached only for numbers
    // from elsewhere. A new result in that switch needs a new row to keep this true.
    return std::nullopt;
}

// Several errno values share one number, so the result cannot be turned back into errno: EPERM,
// EACCES and EROFS all become 5. Code that must tell them apart has to look at errno itself before
// calling this.
uint32_t ErrorFromErrno(int errnoValue) {
    switch (errnoValue) {
        case 0:
            return kErrorSuccess;
        // The system also gives ENOENT when a parent directory is missing, so a missing parent is
        // reported as file not found too; only ENOTDIR gives kErrorPathNotFound.
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case ELOOP:  // a link where none may be followed
        case EXDEV:  // a path that would leave the confined root
        case EROFS:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        // EIO does not say which direction failed, so a failed read is reported as a write fault
        // as well.
        case EIO:
            return kErrorWriteFault;
        case EBUSY:
        case ETXTBSY:
            return kErrorSharingViolation;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; adding the
        // other would be a duplicate case and not compile. The same holds for ENOTSUP and
        // EOPNOTSUPP below.
        case EAGAIN:
            return kWsaeWouldBlock;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENOSYS:
        case EOPNOTSUPP:
            return kErrorNotSupported;
        // Gives 183, not kErrorFileExists (80), so callers testing for an existing file after this
        // mapping must compare with 183.
        case EEXIST:
            return kErrorAlreadyExists;
        // The mapping does not know which call failed, so a socket call's EINVAL also gives 87 and
        // not kWsaeInval.
        case EINVAL:
            return kErrorInvalidParameter;
        case EPIPE:
            return kErrorBrokenPipe;
        case ERANGE:
            return kErrorInsufficientBuffer;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case ETIMEDOUT:
            return kWsaeTimedOut;
        case EINTR:
            return kWsaeIntr;
        case ENOTSOCK:
            return kWsaeNotSock;
        case EMSGSIZE:
            return kWsaeMsgSize;
        case EADDRINUSE:
            return kWsaeAddrInUse;
        case EADDRNOTAVAIL:
            return kWsaeAddrNotAvail;
        case ENETDOWN:
            return kWsaeNetDown;
        case ENETUNREACH:
            return kWsaeNetUnreach;
        case ECONNABORTED:
            return kWsaeConnAborted;
        case ECONNRESET:
            return kWsaeConnReset;
        case ENOBUFS:
            return kWsaeNoBufs;
        case ENOTCONN:
            return kWsaeNotConn;
        case ESHUTDOWN:
            return kWsaeShutdown;
        case ECONNREFUSED:
            return kWsaeConnRefused;
        case EHOSTUNREACH:
            return kWsaeHostUnreach;
        case EINPROGRESS:
            return kWsaeInProgress;
        case EFAULT:
            return kWsaeFault;
        // An errno value without a case still becomes a nonzero number, so a failure is never
        // mistaken for success.
        default:
            return kErrorInvalidFunction;
    }
}

uint32_t GetLastError() {
    return tLastError;
}

// Also used directly for failures that have no errno, such as a wait that timed out.
void SetLastError(uint32_t code) {
    tLastError = code;
}

// Call it straight after the failed call, before any cleanup such as close, which may overwrite
// errno. With errno at 0 it stores kErrorSuccess.
uint32_t SetLastErrorFromErrno() {
    tLastError = ErrorFromErrno(errno);
    return tLastError;
}

}  // namespace platform
