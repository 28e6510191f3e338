// The host's account database.
//
// Normal accounts are those whose uid lies in UID_MIN..UID_MAX of
// /etc/login.defs (1000..60000 by default), except "nobody"; they come
// through NSS, so nss_wrapper can supply them in tests. Logon checks a
// password through PAM with the service name "harbor" (Debian falls back to
// "other", the local passwords) and then the account's validity. Both are
// safe from several threads.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> EnumerateNormalAccounts();

// True when PAM accepts the user with this password and the account may log
// in now. The password is used exactly as given. While a password helper
// runs (passwordhelper.h) the check goes through it, else PAM is called in
// this process.
bool LogonUser(const std::string& user, const std::string& password);

}  // namespace platform
