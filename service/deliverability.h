// What makes relayed mail welcome at big receivers, as the service and the
// command line see it: the DKIM keys loaded at start, the warning about a
// readable password, and two switches that help the administrator:
//
//   -dkimkey <selector> [rsa|ed25519]  writes a new key beside the
//       executable (dkim/<selector>.pem, mode 0600; an existing file is
//       never replaced) and prints its TXT record and the settings.
//   -dnsrecords  prints, for each local domain, the MX, SPF, DKIM and
//       DMARC records to publish, and the A/AAAA and PTR records the
//       host's public addresses need.
//
// Neither name holds one of the other switches, nor does any of theirs
// hold either; these two are sought before the others, so that a selector
// such as "mail-start" is never taken for -start.
//
// Thread safety: the service thread at start, the main thread for the
// switches. Errors: the switches print what failed and end with exit code
// 0 like every switch; the start's part returns the line that ends it.
#pragma once

#include <string>
#include <vector>

#include "core/site.h"

// At start, once the site's recipients are loaded: the DKIM keys into
// site.dkim, and event-log lines for what was refused or set. False with
// `fatal` (naming the file) when a configured key cannot be loaded.
bool PrepareDeliverability(SiteContext& site, const std::string& configPath,
                           void (*logEvent)(const std::string& text, bool isError),
                           std::string& fatal);

// True when the arguments hold one of the two switches, which then ran.
bool RunDeliverabilitySwitch(int argc, char** argv);

// The -dnsrecords text for these settings (tests call it directly).
// `addresses`: the host's addresses that mail leaves from.
std::string DnsRecordsText(const std::string& configPath, const std::vector<std::string>& domains,
                           const std::vector<platform::IpAddress>& addresses);
