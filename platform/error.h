// Error numbers of the platform layer.
//
// The layer reports failures with the Win32 error numbers the service
// commands print, so a failure reads the same wherever it is shown. Each
// thread has its own last error, set by the operation that failed.
// ErrorText gives our own message text for a number, ending in CR LF, or
// nothing for a number we have no text for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum ErrorCode : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorWriteFault = 29,
    kErrorReadFault = 30,
    kErrorSharingViolation = 32,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorDirNotEmpty = 145,
    kErrorAlreadyExists = 183,
    kErrorFilenameTooLong = 206,
    kErrorNoData = 232,
    kErrorWaitTimeout = 258,
    kErrorServiceRequestTimeout = 1053,
    kErrorServiceNoThread = 1054,
    kErrorServiceDatabaseLocked = 1055,
    kErrorServiceAlreadyRunning = 1056,
    kErrorInvalidServiceControl = 1052,
    kErrorServiceDoesNotExist = 1060,
    kErrorServiceCannotAcceptCtrl = 1061,
    kErrorServiceNotActive = 1062,
    kErrorFailedServiceControllerConnect = 1063,
    kErrorExceptionInService = 1064,
    kErrorProcessAborted = 1067,
    kErrorServiceMarkedForDelete = 1072,
    kErrorServiceExists = 1073,
    kErrorLogonFailure = 1326,
    kErrorNoSuchUser = 1317,
    kWsaeIntr = 10004,
    kWsaeAcces = 10013,
    kWsaeFault = 10014,
    kWsaeInval = 10022,
    kWsaeMFile = 10024,
    kWsaeWouldBlock = 10035,
    kWsaeInProgress = 10036,
    kWsaeNotSock = 10038,
    kWsaeMsgSize = 10040,
    kWsaeAddrInUse = 10048,
    kWsaeAddrNotAvail = 10049,
    kWsaeNetDown = 10050,
    kWsaeNetUnreach = 10051,
    kWsaeConnAborted = 10053,
    kWsaeConnReset = 10054,
    kWsaeNoBufs = 10055,
    kWsaeNotConn = 10057,
    kWsaeShutdown = 10058,
    kWsaeTimedOut = 10060,
    kWsaeConnRefused = 10061,
    kWsaeHostUnreach = 10065,
    kWsaHostNotFound = 11001,
    // A processor fault that ended the service (the NT status code).
    kStatusAccessViolation = 0xC0000005,
};

// Our own text for an error number, ending in CR LF; nothing when unknown.
std::optional<std::string> ErrorText(uint32_t code);

// The Win32 number for an errno value.
uint32_t ErrorFromErrno(int errnoValue);

// The calling thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Sets the last error from the current errno and returns it.
uint32_t SetLastErrorFromErrno();

}  // namespace platform
