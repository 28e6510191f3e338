/*
 * Makes DKIM keys, prints the DNS records this mail host needs, and gives a starting site its DKIM
 * signer. RunDeliverabilitySwitch serves the command line: the first switch it finds leads to
 * MakeKey or to DnsRecordsText, and both get the local domains through LocalDomainsOf. MakeKey
 * writes the key file but only prints the settings to add, so the config stays the administrator's
 * to change. PrepareDeliverability serves the start: it logs what is merely doubtful and refuses
 * only when loading the DKIM keys reports a fatal error.
 */
#include "service/deliverability.h"

#include <cstdio>
#include <memory>

#include "core/address.h"
#include "core/config.h"
#include "core/dkim.h"
#include "core/hostname.h"
#include "core/recipients.h"
#include "core/settings.h"
#include "platform/fileattr.h"
#include "platform/files.h"
#include "platform/ownaddress.h"

namespace {

constexpr const char* kKeySwitch = "-dkimkey";
constexpr const char* kRecordsSwitch = "-dnsrecords";
// The keys' directory beside the executable, and its mode: only the
// service's user may look in.
constexpr const char* kKeyDirectory = "dkim";
constexpr unsigned kKeyDirectoryMode = 0700;
constexpr unsigned kKeyFileMode = 0600;
// RFC 6376 3.1: a selector is a dot-separated series of DNS labels; 63
// bytes each (RFC 1035) is the bound.
constexpr size_t kMaxSelectorLength = 63;
// Others may read: a password there is no secret.
constexpr unsigned kOthersRead = 0004;
// Longest domainname read, as the service reads it.
constexpr size_t kDomainNameSize = 256;

void Print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// The selector becomes a file name as well as a DNS name, so the character set also keeps slashes
// out of the path. Refusing a leading hyphen means that "-dkimkey -dnsrecords" gets the usage text
// instead of a key named after the second switch. Capitals are refused, so callers lowercase
// first.
bool IsSelector(const std::string& text) {
    if (text.empty() || text.size() > kMaxSelectorLength || text.front() == '-' ||
        text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// The local domains as the service reads them.
std::vector<std::string> LocalDomainsOf(const std::string& configPath) {
    std::string domainName;
    ReadDomainName(domainName, kDomainNameSize, configPath);
    // An empty user list is enough, because the resolver is asked for its domains and no recipient
    // is looked up.
    RecipientRules rules =
        ReadRecipientRules(configPath, "", domainName, std::make_shared<const UserList>());
    return CRecipientResolver(rules).LocalDomains();
}

std::string KeyName(const CSigningKey& key) {
    return key.GetAlgorithm() == CSigningKey::Algorithm::kRsa
               ? "rsa-sha256, " + std::to_string(key.Bits()) + " bits"
               : std::string("ed25519-sha256");
}

// Not loopback, link-local, private (RFC 1918, shared 100.64/10, unique
// local fc00::/7) or unspecified: an address the world could reach.
bool IsPublic(const platform::IpAddress& a) {
    const auto& b = a.bytes;
    if (!a.v6) {
        // The masks keep the prefix bits of the second byte: 172.31 gives 31 & 0xF0 = 16 and is
        // private, while 172.32 gives 32 and is public. In the same way & 0xC0 == 64 covers 100.64
        // to 100.127.
        return !(b[0] == 0 || b[0] == 127 || b[0] == 10 || (b[0] == 169 && b[1] == 254) ||
                 (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
                 (b[0] == 100 && (b[1] & 0xC0) == 64));
    }
    bool zero = true;
    // The last byte is left out, so one test covers both :: and ::1.
    for (size_t i = 0; i < 15; ++i) {
        zero = zero && b[i] == 0;
    }
    if (zero) {
        return false;  // :: and ::1
    }
    // In order: fe80::/10 by its top ten bits, fc and fd by ignoring the lowest bit, and
    // IPv4-mapped addresses (::ffff:a.b.c.d), which do not belong in an AAAA record.
    return !((b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC ||
             (b[0] == 0 && b[1] == 0 && b[10] == 0xFF && b[11] == 0xFF));
}

// The name of the PTR record for an address (RFC 1035 3.5, RFC 3596 2.5).
std::string ReverseName(const platform::IpAddress& a) {
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    if (!a.v6) {
        for (int i = 3; i >= 0; --i) {
            name += std::to_string(a.bytes[static_cast<size_t>(i)]) + ".";
        }
        // The final dot makes the name absolute; without it a zone file would append its own
        // origin.
        return name + "in-addr.arpa.";
    }
    for (int i = 15; i >= 0; --i) {
        uint8_t byte = a.bytes[static_cast<size_t>(i)];
        // The low half of a byte comes first, as the whole address is reversed digit by digit: a
        // last byte of 0x1a gives "a.1.".
        name += kHex[byte & 0x0F];
        name += '.';
        name += kHex[byte >> 4];
        name += '.';
    }
    return name + "ip6.arpa.";
}

// `at` is the index of the switch; the selector and the optional kind are the two arguments after
// it. A missing selector becomes "", which IsSelector refuses, so the usage appears; a missing
// kind means rsa.
void MakeKey(int argc, char** argv, int at) {
    std::string selector = at + 1 < argc ? AsciiLowered(argv[at + 1]) : "";
    std::string kind = at + 2 < argc ? AsciiLowered(argv[at + 2]) : "rsa";
    if (!IsSelector(selector) || (kind != "rsa" && kind != "ed25519")) {
        Print(
            "Usage: harbor -dkimkey <selector> [rsa|ed25519]\n"
            "  <selector>: letters, digits, hyphens and dots, such as mail2026\n");
        return;
    }
    std::string error;
    std::unique_ptr<CSigningKey> key = CSigningKey::Generate(
        kind == "rsa" ? CSigningKey::Algorithm::kRsa : CSigningKey::Algorithm::kEd25519, error);
    if (!key) {
        Print("The key could not be made: " + error + "\n");
        return;
    }
    std::string directory = platform::ExecutableDirectory() + kKeyDirectory;
    std::string path = directory + "/" + selector + ".pem";
    platform::File file;
    std::string pem = key->PrivatePem();
    // Each step runs only if the one before it succeeded. kCreateNew is what protects an existing
    // key from being overwritten, and Sync and Close are checked so that success is not announced
    // for a key that may not have reached the disk.
    if (!platform::MakeDirectory(directory, kKeyDirectoryMode) ||
        !file.Open(path, platform::File::Mode::kCreateNew, kKeyFileMode) || !file.Write(pem) ||
        !file.Sync() || !file.Close()) {
        Print(platform::FileExists(path)
                  ? path +
                        " exists already: a key in use is never replaced, so choose a new "
                        "selector\n"
                  : "The key could not be written to " + path + "\n");
        return;
    }
    std::vector<std::string> domains = LocalDomainsOf(ConfigPath());
    if (domains.empty()) {
        // With no domain configured, a placeholder still lets the loop below print a record to
        // complete.
        domains.push_back("<your domain>");
    }
    // One TXT string holds at most 255 bytes, which an RSA key's record can exceed, so the text is
    // put through QuotedTxtStrings. The key is the same for every domain; only the owner name
    // changes.
    std::string record = QuotedTxtStrings(DkimRecordText(*key));
    std::string text = "DKIM key written to " + path + " (" + KeyName(*key) + ")\n";
    text += "Publish its public half, for each domain that signs with it:\n";
    for (const std::string& domain : domains) {
        text += selector + "._domainkey." + domain + ". IN TXT " + record + "\n";
    }
    text += "Once the record is seen in the DNS, sign with it (config.ini, then restart):\n";
    text += "[dkim]\nselector=" + selector + "\nkey=" + path + "\n";
    Print(text);
}

}  // namespace

// On false, `fatal` holds the reason and site.dkim is left untouched; on true, `fatal` is not
// written. The relay findings are logged but never stop the start.
bool PrepareDeliverability(SiteContext& site, const std::string& configPath,
                           void (*logEvent)(const std::string& text, bool isError),
                           std::string& fatal) {
    // A config that cannot be read counts as empty text.
    std::string text = platform::ReadWholeFile(configPath).value_or(std::string());
    if (site.settings && !site.settings->relayPassword.empty()) {
        // A mode that cannot be determined gives no warning. 0644 has the bit for others and is
        // reported; 0640 is not.
        std::optional<unsigned> mode = platform::FileMode(configPath);
        if (mode && (*mode & kOthersRead) != 0) {
            logEvent(configPath +
                         " holds the relay host's password and others may read it: chmod 600 it",
                     true);
        }
    }
    // Port 0 marks a relay host setting that could not be understood.
    if (site.settings && site.settings->relayPort == 0) {
        logEvent("[config] relayhost " + site.settings->relayHost +
                     " is not a host, host:port or [host]: relayed mail waits until it is mended",
                 true);
    }
    std::vector<std::string> domains;
    if (site.recipients) {
        domains = site.recipients->Current()->LocalDomains();
    }
    DkimLoad load = LoadDkimKeys(text, domains);
    // Logged before the fatal test, so the details reach the log even when the start is refused.
    for (const DkimLoad::Note& note : load.notes) {
        logEvent(note.text, note.isError);
    }
    if (!load.fatal.empty()) {
        fatal = "DKIM cannot start, so the service does not: " + load.fatal;
        return false;
    }
    site.dkim = load.signer;
    return true;
}

// Builds the text as zone file lines. Remarks and problems start with ";", a comment there, so a
// missing or unreadable key leaves the rest of the output usable.
std::string DnsRecordsText(const std::string& configPath, const std::vector<std::string>& domains,
                           const std::vector<platform::IpAddress>& addresses) {
    std::string config = platform::ReadWholeFile(configPath).value_or(std::string());
    MailSettings settings = LoadMailSettings(configPath);
    // The MX, address and PTR lines all use this one name, so they agree with each other.
    const std::string host = RelayHostName(settings);
    std::string text = "; DNS records for the mail of this host, " + host + "\n";
    if (domains.empty()) {
        text +=
            "; no local domain is set ([config] domainname, [domains]), so there is nothing to "
            "publish for\n";
    }
    for (const std::string& domain : domains) {
        text += ";\n; " + domain + "\n";
        text += domain + ". IN MX 10 " + host + ".\n";
        // Allows the hosts named by the domain's MX records to send and fails every other sender,
        // which is why a relay host needs the remark at the end.
        text += domain + ". IN TXT \"v=spf1 mx -all\"\n";
        DkimSetting dkim = DkimSettingFor(config, domain);
        if (dkim.keyPath.empty() || dkim.selector.empty()) {
            text += "; no DKIM key for " + domain + ": make one with harbor -dkimkey <selector>\n";
        } else {
            std::string error;
            // The record is derived from the configured private key itself, so what is published
            // matches what signs.
            std::unique_ptr<CSigningKey> key = CSigningKey::Load(dkim.keyPath, error);
            if (key) {
                text += dkim.selector + "._domainkey." + domain + ". IN TXT " +
                        QuotedTxtStrings(DkimRecordText(*key)) + "\n";
            } else {
                text += "; the DKIM key " + dkim.keyPath + " " + error + "\n";
            }
        }
        // p=none asks receivers for reports without having them reject or quarantine mail.
        text += "_dmarc." + domain + ". IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@" +
                domain + "\"\n";
    }
    text += ";\n; " + host + ": its addresses, and each address's name (reverse DNS, set by " +
            "whoever gives out the address)\n";
    bool any = false;
    for (const platform::IpAddress& address : addresses) {
        if (!IsPublic(address)) {
            continue;
        }
        any = true;
        text += host + ". IN " + (address.v6 ? "AAAA " : "A ") + address.ToString() + "\n";
        text += ReverseName(address) + " IN PTR " + host + ".\n";
    }
    if (!any) {
        text +=
            "; no public address on this host's interfaces (behind NAT?): the public address "
            "mail leaves from needs A and PTR records for " +
            host + "\n";
    }
    // The additions must stand before -all because SPF terms are evaluated from left to right and
    // "all" matches every sender.
    if (!settings.relayHost.empty()) {
        text += ";\n; mail leaves through the relay host " + settings.relayHost +
                ": add to each SPF record what its operator asks (an include: or its "
                "addresses) before -all\n";
    }
    return text;
}

// Here the order of the arguments decides: the first one that holds either switch is carried out.
// The result is true even if the command printed its usage or an error, so RunCommandSwitch does
// not search a selector such as "my-stop" for its own switches.
bool RunDeliverabilitySwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = AsciiLowered(argv[i]);
        if (argument.find(kKeySwitch) != std::string::npos) {
            MakeKey(argc, argv, i);
        } else if (argument.find(kRecordsSwitch) != std::string::npos) {
            Print(DnsRecordsText(ConfigPath(), LocalDomainsOf(ConfigPath()),
                                 platform::InterfaceIpAddresses()));
        } else {
            continue;
        }
        std::fflush(stdout);
        return true;
    }
    return false;
}
