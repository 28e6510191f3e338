// config.ini beside the executable, the message counter, the directory tree,
// the deny lists and the discovery of the local domain and accounts.
//
// Everything but NextMessageNumber and SyncMessageNumber runs on the service
// thread at start-up. NextMessageNumber is safe for concurrent callers, in
// this process and in others (a file lock), and against a crash during its
// write: only the digits of LastMsgID are overwritten in place, or, when
// their count changes, config.ini is replaced atomically, so the rest of
// the file is never left half-written. The write is made durable in the
// background; a number is known to be
// safe from reuse once SyncMessageNumber says so. Until then the spool's file
// names stand for it: a message's envelope leaves the spool only once the
// counter is durable past its number (core/spool.h), and a start raises the
// counter past every number in use (RaiseMessageCounter), so after any
// crash the counter never goes back behind a number that was used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/site.h"
#include "core/strarray.h"

// The executable's directory followed by "config.ini".
std::string ConfigPath();

// Message numbers are printed as ten digits: the last one that fits a
// 32-bit number is the last handed out. LastMsgID then holds the value past
// it, and no number is handed out any more (the counter never wraps round to
// names already used); an administrator who has moved the old mail away
// sets LastMsgID back.
constexpr int32_t kLastMessageNumber = 2147483647;
constexpr int64_t kPastLastMessageNumber = int64_t{kLastMessageNumber} + 1;
// What NextMessageNumber gives when none is left.
constexpr int32_t kNoMessageNumber = 0;

// The number for a new SMTP transaction; LastMsgID then holds the next one.
// kNoMessageNumber when every number is used up.
int32_t NextMessageNumber();
int32_t NextMessageNumber(const std::string& configPath);

// Makes LastMsgID at least highestUsed + 1, durably; true when it already
// was or now is.
bool RaiseMessageCounter(int32_t highestUsed);
bool RaiseMessageCounter(int32_t highestUsed, const std::string& configPath);

// Makes LastMsgID durable past `number` (one fsync for every number handed
// out meanwhile). False when it cannot be: a message under the number must
// stay in the spool.
bool SyncMessageNumber(int32_t number);
bool SyncMessageNumber(int32_t number, const std::string& configPath);

// The mail root (directory + "Mail"), the spool directory (mail root +
// "/incoming") and the three log directories, created when missing; the
// mailbox template "%HOME%/MAILBOX". `baseDirectory` ends with "/".
int PrepareDirectories(std::string& spoolDirectory, std::string& mailRoot,
                       std::string& mailboxTemplate);
int PrepareDirectories(const std::string& baseDirectory, std::string& spoolDirectory,
                       std::string& mailRoot, std::string& mailboxTemplate);

// [denyip] IP1, IP2, ... (each cut to 99 characters) and [denyhost] HOST1,
// ... (259); the first missing or empty key ends the list.
int LoadDenyIpList(CStrArray& list);
int LoadDenyIpList(CStrArray& list, const std::string& configPath);
int LoadDenyHostList(CStrArray& list);
int LoadDenyHostList(CStrArray& list, const std::string& configPath);

// [config] domainname, at most size - 1 characters; empty when missing.
int ReadDomainName(std::string& destination, size_t size);
int ReadDomainName(std::string& destination, size_t size, const std::string& configPath);

// The local domain and the accounts: there is no domain controller on this
// platform, so the domain is "domainname" of config.ini and the accounts are
// the host's normal accounts. Returns the number of accounts.
uint32_t DiscoverDomainAndUsers(UserListPtr& userList, std::string& domainName);
// Accounts whose names differ only in ASCII case are left out of the list
// (they would share one mailbox); `ambiguous` gets their names.
uint32_t DiscoverDomainAndUsers(UserListPtr& userList, std::string& domainName,
                                const std::string& configPath,
                                std::vector<std::string>* ambiguous = nullptr);

// Takes out of `names` every name that another one equals but for ASCII
// case, and gives them back in their order.
std::vector<std::string> RemoveCaseAmbiguousAccounts(UserList& names);

// The settings in effect, for one line of the event log at the start: no
// password is among them.
std::string DescribeSettings(const MailSettings& settings, const std::string& domainName,
                             const UserList* users, const std::string& configPath);

// Fills the domain name with the workgroup name, lowercased, and the
// controller name with "" (no controller exists here).
void GetDomainController(std::string& controllerName, std::string& domainName);
void GetWorkgroupName(std::string& destination);
// The resolver configuration's domain: 1 when there is one, else 0.
int ReadRegistryDomain(std::string& destination);
