// A spool watcher's world in a temporary directory: the executable's
// directory (home base), "Mail/incoming" as the spool, a context for the
// local domain example.com with the accounts a, bob and carol.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "core/mailbox.h"
#include "core/spool.h"
#include "delivery/context.h"
#include "foundation_testutil.h"

class CDeliveryWorld {
  public:
    CDeliveryWorld() {
        root = temp.Path() + "/";
        std::filesystem::create_directories(root + "Mail/incoming");
        site->domainName = "example.com";
        site->mailRoot = root + "Mail";
        site->spoolDirectory = root + "Mail/incoming";
        site->mailboxTemplate = "%HOME%/MAILBOX";
        site->userList = std::make_shared<const UserList>(UserList{"a", "bob", "carol"});
        site->userCount = 3;
        site->homeBase = root;
        site->hostName = "mx.example.com";
        context.site = site;
    }

    std::string Spool(const std::string& name) const { return root + "Mail/incoming/" + name; }
    std::string Path(const std::string& relative) const { return root + relative; }

    // Queues as the inbound side does: body first, envelope renamed in.
    void Queue(const std::string& envelopeName, const std::string& envelope,
               const std::string& bodyName, const std::string& body) const {
        if (!bodyName.empty()) {
            WriteTextFile(Spool(bodyName), body);
        }
        WriteTextFile(Spool(".incoming.tmp"), envelope);
        std::filesystem::rename(Spool(".incoming.tmp"), Spool(envelopeName));
    }

    // Every entry below the root, directories with a trailing "/".
    std::set<std::string> Entries() const {
        std::set<std::string> entries;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            std::string relative = e.path().string().substr(root.size());
            entries.insert(e.is_directory() ? relative + "/" : relative);
        }
        return entries;
    }

    static unsigned Mode(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    CTempDir temp;
    std::string root;
    // The test may change the site until the code under test runs.
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SpoolWatcherContext context;
};
