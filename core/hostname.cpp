/*
 * Takes the configured name, else one found on first use; a name counts as fully qualified when it
 * holds a dot.
 */
#include "core/hostname.h"

#include "platform/net.h"

std::string FullyQualifiedHostName() {
    // A failed look-up is kept too, so the bare name stays until restart.
    static const std::string name = [] {
        std::string local = platform::GetHostName();
        if (local.find('.') != std::string::npos) {
            return local;
        }
        std::optional<platform::HostEntry> host = platform::LookupHost(local);
        if (host && host->name.find('.') != std::string::npos) {
            return host->name;
        }
        return local;
    }();
    return name;
}

std::string RelayHostName(const MailSettings& settings) {
    return settings.hostname.empty() ? FullyQualifiedHostName() : settings.hostname;
}
