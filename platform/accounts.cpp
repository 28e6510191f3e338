/*
 * Lists the host's ordinary accounts and checks a user's password. Listing reads the uid bounds
 * from the login definitions, then walks the passwd database under a process-wide lock and keeps
 * the names within those bounds. A password check goes to the helper when one is active; otherwise
 * it runs one PAM transaction here, in which PAM calls back into Converse for the user name and
 * password. Failures found in this process set the last error before false is returned.
 */
#include "platform/accounts.h"

#include <errno.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/passwordhelper.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kLoginDefs = "/etc/login.defs";
constexpr const char* kPamService = "harbor";
// Debian's defaults when login.defs says nothing.
constexpr long kDefaultUidMin = 1000;
constexpr long kDefaultUidMax = 60000;
// getpwent_r's first buffer; grown while it reports ERANGE, up to the
// largest record we accept.
constexpr size_t kPwBufferStart = 4096;
constexpr size_t kPwBufferMax = 1 << 20;

// getpwent walks one position shared by the whole process.
std::mutex gEnumerationLock;

// The first line that carries the key decides: a value that is missing, negative or out of range
// gives the fallback at once, and later lines are not tried.
long LoginDefsValue(const std::string& text, std::string_view key, long fallback) {
    std::string_view rest(text);
    while (!rest.empty()) {
        std::string_view line = TakeLine(rest);
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        line.remove_prefix(start);
        // The key must start the line and be followed by a blank, so UID_MIN matches neither
        // "SYS_UID_MIN 100" nor "UID_MINIMUM 5".
        if (line.substr(0, key.size()) != key || line.size() == key.size() ||
            (line[key.size()] != ' ' && line[key.size()] != '\t')) {
            continue;
        }
        std::string value(line.substr(key.size()));
        char* end = nullptr;
        errno = 0;
        // Base 0 reads "1000", "0x3E8" and "01750" all as 1000; errno is cleared first because
        // strtol sets it on overflow but never resets it.
        long n = ::strtol(value.c_str(), &end, 0);  // login.defs allows 0x and 0 prefixes
        if (errno == 0 && end != value.c_str() && n >= 0) {
            return n;
        }
        return fallback;
    }
    return fallback;
}

struct Conversation {
    const std::string* user;
    const std::string* password;
};

// Answers the module's prompts: the password for a hidden prompt, the user
// name for a visible one; informational messages need no answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* appData) {
    if (count <= 0 || messages == nullptr || responses == nullptr || appData == nullptr) {
        return PAM_CONV_ERR;
    }
    const Conversation* conversation = static_cast<const Conversation*>(appData);
    // Zeroed, so a message that needs no answer keeps a null resp. On success PAM owns the array
    // and its strings and releases them with free, hence calloc and strdup.
    auto* replies = static_cast<struct pam_response*>(
        ::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (replies == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const std::string* answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                answer = conversation->password;
                break;
            case PAM_PROMPT_ECHO_ON:
                answer = conversation->user;
                break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                continue;
            default:
                answer = nullptr;
                break;
        }
        if (answer == nullptr || (replies[i].resp = ::strdup(answer->c_str())) == nullptr) {
            // On failure PAM takes nothing over, so the answers copied so far are wiped and freed
            // here; entries left null by informational messages are skipped.
            for (int j = 0; j < i; ++j) {
                if (replies[j].resp != nullptr) {
                    ::explicit_bzero(replies[j].resp, ::strlen(replies[j].resp));
                    ::free(replies[j].resp);
                }
            }
            ::free(replies);
            return answer == nullptr ? PAM_CONV_ERR : PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

}  // namespace

std::vector<std::string> EnumerateNormalAccounts() {
    const std::string defs = ReadWholeFile(kLoginDefs).value_or(std::string());
    const long uidMin = LoginDefsValue(defs, "UID_MIN", kDefaultUidMin);
    const long uidMax = LoginDefsValue(defs, "UID_MAX", kDefaultUidMax);

    std::vector<std::string> names;
    // Held from setpwent to endpwent, since another walk in between would move the shared position
    // and lose entries for both.
    std::lock_guard<std::mutex> hold(gEnumerationLock);
    std::vector<char> buffer(kPwBufferStart);
    ::setpwent();
    for (;;) {
        struct passwd entry;
        struct passwd* result = nullptr;
        int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        // Eight doublings take the buffer from 4096 bytes to the 1 MB limit; a record still too
        // large then ends the walk, and the names found so far are returned.
        if (rc == ERANGE && buffer.size() < kPwBufferMax) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            break;
        }
        const long uid = static_cast<long>(result->pw_uid);
        // Both bounds are inclusive: with the defaults, uids 1000 and 60000 are kept and 999 is
        // not.
        if (uid < uidMin || uid > uidMax || result->pw_name == nullptr ||
            result->pw_name[0] == '\0' || std::string_view(result->pw_name) == "nobody") {
            continue;
        }
        // Several NSS sources may list the same account.
        if (std::find(names.begin(), names.end(), result->pw_name) == names.end()) {
            names.emplace_back(result->pw_name);
        }
    }
    ::endpwent();
    return names;
}

bool LogonUser(const std::string& user, const std::string& password) {
    // PAM takes C strings, so text after an embedded NUL would be dropped and "abc\0x" would be
    // checked as "abc".
    if (user.empty() || user.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos) {
        SetLastError(kErrorLogonFailure);
        return false;
    }
    // Once the service has dropped to its account, only the helper can.
    if (PasswordHelperActive()) {
        return CheckWithHelper(user, password);
    }
    // Holds pointers only, so it and the caller's strings must stay in place until pam_end.
    Conversation conversation{&user, &password};
    const struct pam_conv conv = {Converse, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = ::pam_start(kPamService, user.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        SetLastError(kErrorLogonFailure);
        return false;
    }
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) {
        // Reached only with the right password: an expired or locked account can still be refused
        // here, and that result replaces rc.
        rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    ::pam_end(handle, rc);
    if (rc != PAM_SUCCESS) {
        SetLastError(rc == PAM_USER_UNKNOWN ? kErrorNoSuchUser : kErrorLogonFailure);
        return false;
    }
    return true;
}

}  // namespace platform
