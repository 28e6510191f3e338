// Settings of config.ini beside the domain name, the deny lists and the
// message counter (config.h): listening ports, the relay networks, the
// POP-before-SMTP window, the caps and time-outs. Read once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

// An IPv4 or IPv6 network; it never holds a client of the other family.
struct CidrBlock {
    platform::IpAddress network;  // already masked
    int prefix = 0;
    bool Contains(const platform::IpAddress& address) const {
        return address.InPrefix(network, prefix);
    }
};

struct MailSettings {
    uint16_t smtpPort = 25;
    uint16_t pop3Port = 110;
    // [listen] ADDR1, ADDR2, ...: the addresses every port listens on
    // (unmapped); none: every address of both families.
    std::vector<platform::IpAddress> listenAddresses;
    // [listen] values that are no address: the start fails naming them,
    // since leaving one out would leave clients unserved unnoticed.
    std::vector<std::string> badListenAddresses;
    // [relaynet] NET1, NET2, ...; loopback only (127.0.0.0/8 and ::1) when
    // the section has no entry.
    std::vector<CidrBlock> relayNets;
    // [relaynet] values that are no network: left out (an entry that does
    // not parse never widens relaying), kept here so the service can say so.
    std::vector<std::string> ignoredRelayNets;
    // [config] popbeforesmtp: minutes; 0 turns POP-before-SMTP off.
    int popBeforeSmtpMinutes = 10;
    // [config] maxmessagesize: bytes of message text; 0 for no limit. 50 MB
    // is above what the common providers send, so real mail fits, and one
    // client cannot fill the disk.
    static constexpr uint64_t kDefaultMaxMessageSize = 50 * 1024 * 1024;
    uint64_t maxMessageSize = kDefaultMaxMessageSize;

    // [config] notice: the failure notice's form. classic (the default) is
    // the short note in the sender's mailbox; dsn a delivery status
    // notification mailed to any sender. Another word keeps the default.
    enum class NoticeForm { kClassic, kDsn };
    NoticeForm notice = NoticeForm::kClassic;

    // [config] maxconnections: connections each service (SMTP, POP3) serves
    // at once. Each is a thread and a few descriptors; a thousand is far
    // beyond what a small site sees and well within what one process
    // holds. SMTP and POP3 count apart, so a flood on one leaves the other
    // open.
    static constexpr int kDefaultMaxConnections = 1000;
    int maxConnections = kDefaultMaxConnections;
    // [config] maxconnectionsperip: connections from one client (an IPv4
    // address, an IPv6 /64), per service. A sending server opens up to 20 in
    // parallel to one destination (a common default), and a NAT's users
    // share an address.
    static constexpr int kDefaultMaxConnectionsPerIp = 20;
    int maxConnectionsPerIp = kDefaultMaxConnectionsPerIp;
    // [config] commandtimeout: seconds a client has for a command line's
    // first byte, and then for the rest of it (also each piece of message
    // text, and each wait for the client to take a reply). Not renewed by
    // every byte, so a client that trickles bytes cannot stretch it.
    static constexpr int kDefaultCommandTimeoutSeconds = 180;
    int commandTimeoutSeconds = kDefaultCommandTimeoutSeconds;
    // [config] sessiontimeout: seconds one connection may last in all, so a
    // trickle cannot hold a slot for ever. Half an hour carries a 50 MB
    // message at 30 KB/s.
    static constexpr int kDefaultSessionTimeoutSeconds = 1800;
    int sessionTimeoutSeconds = kDefaultSessionTimeoutSeconds;

    // [tls] certificate and key: PEM files (the chain, and its key). With
    // neither set there is no TLS; with one of them set the start fails.
    std::string tlsCertificate;
    std::string tlsKey;
    bool TlsConfigured() const { return !tlsCertificate.empty() || !tlsKey.empty(); }
    // [config] pop3sport: POP3 with TLS from the first byte; 0 turns it off.
    // Listened on only when TLS is configured.
    uint16_t pop3sPort = 995;
    // [config] submissionport (STARTTLS, then AUTH) and smtpsport (TLS from
    // the first byte): mail submission for clients that log in; 0 turns
    // either off. Listened on only when TLS is configured.
    uint16_t submissionPort = 587;
    uint16_t smtpsPort = 465;
    // [tls] plaintextlogins: where USER and PASS are taken before STLS.
    // Loopback clients by default: a password never crosses the network in
    // the clear, and local tools need no certificate.
    enum class PlaintextLogins { kLocal, kYes, kNo };
    PlaintextLogins plaintextLogins = PlaintextLogins::kLocal;

    // The delivery queue. [config] queuelifetime: seconds a message may wait
    // for a recipient that is only ever deferred, counted from its
    // acceptance, before the sender gets a notice; 5 days, as is common.
    static constexpr int kDefaultQueueLifetimeSeconds = 5 * 24 * 3600;
    int queueLifetimeSeconds = kDefaultQueueLifetimeSeconds;
    // [config] retrydelay: seconds before the first retry of a deferred
    // recipient, doubled at each further try up to [config] maxretrydelay.
    // A greylisting exchanger wants a few minutes; an hour between tries
    // keeps a dead exchanger's queue cheap.
    static constexpr int kDefaultRetryDelaySeconds = 300;
    int retryDelaySeconds = kDefaultRetryDelaySeconds;
    static constexpr int kDefaultMaxRetryDelaySeconds = 4000;
    int maxRetryDelaySeconds = kDefaultMaxRetryDelaySeconds;
    // [config] maxrelays: relaying transactions at once, in all; each is a
    // thread and a connection. [config] maxrelaysperdomain: at once to one
    // domain, so a slow or throttling exchanger holds few of them.
    static constexpr int kDefaultMaxRelays = 20;
    int maxRelays = kDefaultMaxRelays;
    static constexpr int kDefaultMaxRelaysPerDomain = 5;
    int maxRelaysPerDomain = kDefaultMaxRelaysPerDomain;
    // [config] ipv6: relaying may use the IPv6 addresses of exchangers
    // (when the host has a route to them); "no" keeps it to IPv4, as many
    // receivers refuse IPv6 senders without a reverse DNS name.
    bool ipv6 = true;

    // [config] hostname: the name relaying says in EHLO and HELO, which
    // receivers match against the reverse DNS of the address; empty: the
    // host's fully qualified name.
    std::string hostname;
    // [config] relayhost, as Postfix writes it: "host", "host:port", or
    // "[host]" / "[host]:port" to use the host's own address and skip its
    // MX records. Empty: every domain's own exchangers.
    std::string relayHost;     // without brackets or port
    uint16_t relayPort = 25;   // the port given, else 25; 0: no host
    bool relayHostMx = false;  // the MX records of relayHost are asked
    // [relayhost] user and password: AUTH PLAIN or LOGIN at the relay
    // host, only ever over TLS. Empty user: no AUTH.
    std::string relayUser;
    std::string relayPassword;
    // [config] traceheaders=yes: a Received field in front of each message
    // taken in on port 25, which otherwise stores the text as received.
    bool traceHeaders = false;

    // [config] metrics: "address:port" of the metrics endpoint, such as
    // 127.0.0.1:9100 or [::1]:9100; empty (the default) for none.
    // metricsAddress and metricsPort hold it once it parses; metricsPort is
    // 0 for a value that does not.
    std::string metrics;
    platform::IpAddress metricsAddress;
    uint16_t metricsPort = 0;

    // [config] user: the account a service started as root runs as once
    // its listeners are open; "root" keeps root (not advised). An empty
    // value keeps the default, so a slip never leaves the service root.
    static constexpr const char* kDefaultUser = "harbor";
    std::string user = kDefaultUser;

    // REQUIRES: address unmapped (as accepted connections give it).
    bool IsRelayClient(const platform::IpAddress& address) const;
};

// A [config] relayhost value read into `settings`; false (and nothing
// set) for one that is no host ("[", "host:port" with a bad port, blanks).
bool ParseRelayHost(const std::string& text, MailSettings& settings);

// "a.b.c.d/n", "a.b.c.d", or IPv6 text with or without "/n" (up to 128);
// an IPv4-mapped network of /96 or longer is taken as its IPv4 network.
// False for anything else.
bool ParseCidr(const std::string& text, CidrBlock& out);

// "local", "yes" or "no", as in config.ini.
const char* PlaintextLoginsName(MailSettings::PlaintextLogins value);
// "classic" or "dsn".
const char* NoticeFormName(MailSettings::NoticeForm value);

MailSettings LoadMailSettings(const std::string& configPath);
