#!/usr/bin/env bash
# Harbor side by side with Postfix (SMTP intake, delivery to the maildirs of
# a virtual domain) and Dovecot (POP3, passwd-file users): the same loads
# against both, each side in a private network namespace on loopback, one
# after the other in one run; prints each figure of both and their ratio.
#
#   sudo bash bench/compare.sh [--quick] [--runs N] [--only harbor|peers]
#                              [--workdir DIR] [--keep] [--no-install] [--no-build]
#                              [--cases smtp,e2e,accept,pop3,idle,tlssmtp,pop3s,tlsidle,submission,
#                                       relay,deferred,dkim,pop3growth,restart,bigmsg]
#                              [--sessions 1,10,50] [--modes single,multi]
#                              [--tls-sessions 10,50] [--fs root,churn,ext4] [--harbor PROGRAM]
#
# --quick: small counts and one run, a smoke test of the machinery.
# Otherwise each case runs --runs times (3) and the table shows medians.
# Needs root (packages, network namespaces, ports 25 and 110). The host's
# own mail setup is never touched: the peers run from configuration
# directories of their own under the work directory, and package scripts
# are kept from starting the host's services.
# The TLS cases (tlssmtp: intake with STARTTLS; pop3s: POP3 on 995; tlsidle:
# idle connections after STARTTLS) use one throwaway self-signed EC P-256
# certificate on both sides, TLS 1.3 only, a full handshake per connection.
# The relay cases (relay: 50 sessions in, every message to a remote domain,
# both sides relaying to Postfix's smtp-sink; deferred: local end-to-end
# latency while messages wait deferred by a sink that answers RCPT with a
# 4xx) put the sinks in a network namespace of their own behind a veth
# pair, so neither side sees them as its own address.
# submission: port 587, STARTTLS then AUTH PLAIN, one message per
# connection, --tls-sessions at once; Postfix's submission smtpd checks the
# password through Dovecot's auth (passwd-file, plaintext), Harbor through
# PAM (pam_matrix, plaintext), and both refuse a sender not the user's own.
# pop3growth: login + STAT, one login after another, on a mailbox of 1 000
# and one of 100 000 messages (bench/pop3_growth.py), the same messages in
# Harbor's mailbox and in a Dovecot maildir.
# restart: a start with 100 000 messages of local mail waiting (Harbor's
# spool written by hand while it is stopped; Postfix's queue filled on hold
# and released while it is stopped): time to the first delivered file and
# the drain rate, beside the rate of the same backlog handed to the running
# server (bench/restart_backlog.py).
# dkim: signing a 4 KB and a 10 MB message (RSA 2048, Ed25519), Harbor's
# signer (bench/dkim_sign) beside dkimpy, the tests' verifier, as the peer
# (bench/dkim_bench.py; no server involved).
# --fs: the file systems the intake cases (smtp) run on, both sides on the
# same one each time: root (the work directory as it is), churn (the same,
# with CHURN_FILES empty files created and removed beside both servers just
# before each case: a file system with many recently freed inodes), ext4 (a
# new ext4 with its default journal on a loop device, mounted in a private
# mount namespace). The generator's own ceiling, smtp-source against
# smtp-sink (which stores nothing), is measured once and printed beside them.
# --harbor: another Harbor executable to measure instead of the build (an
# older one, say, for a before-and-after in one run).
# --split: Harbor as it runs installed: the service as the account harbor
# (from the same nss_wrapper files), every password through its root
# helper. Without it Harbor keeps root, as in the earlier runs.
# bigmsg: one message of 1 GB (100 MB with --quick) in on port 25 to user1,
# into the mailbox, and out with RETR, checked byte for byte
# (bench/big_message); the server's resident size is sampled all the way.
# Peers: Postfix takes and delivers it, Dovecot serves the file Postfix
# delivered. Both sides' size limits are raised for it.
set -euo pipefail
export LC_ALL=C

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
SELF="$HERE/compare.sh"

# --- settings ---------------------------------------------------------------

QUICK=0
RUNS=3
ONLY=both
WORKDIR=
KEEP=0
INSTALL=1
BUILD=1
PHASE=
CASES=smtp,e2e,accept,pop3,idle,tlssmtp,pop3s,tlsidle,submission,relay,deferred,dkim,bigmsg,pop3growth,restart
SESSIONS=1,10,50
TLS_SESSIONS=10,50
MODES=single,multi
FS_LIST=root,churn,ext4
FS=root                     # the one a phase runs on
HARBOR_PROGRAM=
SPLIT=0
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) QUICK=1 ;;
        --runs) RUNS=$2; shift ;;
        --only) ONLY=$2; shift ;;
        --workdir) WORKDIR=$2; shift ;;
        --keep) KEEP=1 ;;
        --no-install) INSTALL=0 ;;
        --no-build) BUILD=0 ;;
        --cases) CASES=$2; shift ;;
        --sessions) SESSIONS=$2; shift ;;
        --modes) MODES=$2; shift ;;
        --tls-sessions) TLS_SESSIONS=$2; shift ;;
        --fs) FS_LIST=$2; shift ;;
        --harbor) HARBOR_PROGRAM=$2; shift ;;
        --split) SPLIT=1 ;;
        --phase-fs) FS=$2; shift ;;   # internal: the file system of a phase
        --phase) PHASE=$2; shift ;;   # internal: one side, inside its namespace
        -h|--help) sed -n '2,45p' "$SELF"; exit 0 ;;
        *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
case "$ONLY" in both|harbor|peers) ;; *) echo "compare.sh: --only harbor|peers" >&2; exit 2 ;; esac
for fs in ${FS_LIST//,/ }; do
    case "$fs" in root|churn|ext4) ;; *) echo "compare.sh: --fs root,churn,ext4" >&2; exit 2 ;; esac
done

if [ "$QUICK" = 1 ]; then
    [ -n "$PHASE" ] || RUNS=1
    SMTP_MESSAGES=1000      # per intake case
    POP_USERS=4             # mailboxes of the POP3 load
    POP_SMALL=100           # 4 KB messages in each
    POP_LARGE=2             # 1 MB messages in each
    POP_LOGINS=100          # login-only sessions per case
    ACCEPTS=200             # sequential connections
    E2E_MESSAGES=200
    IDLE_COUNTS="200 1000"
    RELAY_MESSAGES=1000
    DEFERRED_MESSAGES=1000
    GROW_SIZES="100 2000"   # messages in each mailbox of the growth case
    GROW_LOGINS=20
    RESTART_MESSAGES=2000
    CHURN_FILES=20000
    BIG_SIZE=100000000
else
    SMTP_MESSAGES=10000
    POP_USERS=20
    POP_SMALL=1000
    POP_LARGE=10
    POP_LOGINS=1000
    ACCEPTS=1000
    E2E_MESSAGES=1000
    IDLE_COUNTS="1000 5000"
    RELAY_MESSAGES=10000
    DEFERRED_MESSAGES=10000
    GROW_SIZES="1000 100000"
    GROW_LOGINS=50
    RESTART_MESSAGES=100000
    CHURN_FILES=200000      # files made and removed before each case on "churn"
    BIG_SIZE=1073741824
fi
# The loop file system of "ext4": room for both sides' spools and mailboxes.
EXT4_IMAGE_MB=4096
# The relay cases' remote domains: five at one sink, one at the deferring
# sink; each sink in its own namespace at the far end of a veth pair.
RELAY_DOMAINS="relay1.example relay2.example relay3.example relay4.example relay5.example"
DEFER_DOMAIN=defer.example
SINK_ADDRESS=10.77.0.2
DEFER_ADDRESS=10.77.0.3
LINK_ADDRESS=10.77.0.1
BENCH_DNS=127.0.0.53
SMTP_USERS=4
SMTP_SIZE=4096
PASSWORD=bench-secret
DOMAIN=example.com
BUILD_DIR="$REPO/build-bench"
PROBE="$BUILD_DIR/bench/compare_probe"
POP3LOAD="$BUILD_DIR/bench/pop3load"
BIGMSG="$BUILD_DIR/bench/big_message"
TLSLOAD="$BUILD_DIR/bench/tls_load"
LIB=/usr/lib/x86_64-linux-gnu
# Bounds of one step: no case may hang the run.
CASE_TIMEOUT=900          # seconds for one load generator or client run
DELIVERY_TIMEOUT_MS=600000
REPLY_TIMEOUT_MS=30000
OPEN_FILES=65536          # the idle case holds 5000 connections on each end

log() { printf '%s\n' "$*" >&2; }
die() { log "compare.sh: $*"; exit 1; }

# --- the outer run: packages, build, both phases, the table ------------------

install_packages() {
    local missing=()
    local pkg
    for pkg in postfix dovecot-core dovecot-pop3d cmake ninja-build g++ libpam0g-dev \
               libnss-wrapper libpam-wrapper iproute2 util-linux python3 procps \
               openssl libssl-dev python3-dkim; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    # Postfix asks for a site type; "No configuration" leaves the host's
    # /etc/postfix/main.cf alone. A policy that forbids starting services
    # keeps the packages' scripts from starting the host's Postfix and Dovecot.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy"
        chmod 755 "$policy"
        made_policy=1
    fi
    local rc=0
    apt-get update -qq || rc=$?
    [ $rc -eq 0 ] && { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null || rc=$?; }
    [ $made_policy = 1 ] && rm -f "$policy"
    [ $rc -eq 0 ] || die "apt-get failed ($rc)"
    command -v smtp-source >/dev/null || die "smtp-source is missing (package postfix)"
}

build_harbor() {
    log "building Harbor (Release) in $BUILD_DIR"
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$BUILD_DIR" harbor pop3load compare_probe tls_load dkim_sign big_message >/dev/null
}

outer() {
    [ "$(id -u)" = 0 ] || die "run as root (sudo bash bench/compare.sh)"
    [ "$INSTALL" = 1 ] && install_packages
    [ "$BUILD" = 1 ] && build_harbor
    [ -x "$PROBE" ] && [ -x "$POP3LOAD" ] && [ -x "$TLSLOAD" ] && [ -x "$BUILD_DIR/harbor" ] || \
        die "not built"
    if [ -z "$WORKDIR" ]; then
        # A real disk, not tmpfs: both sides' fsyncs must cost what they cost.
        WORKDIR=$(mktemp -d /var/tmp/harbor-bench.XXXXXX)
    fi
    mkdir -p "$WORKDIR"
    chmod 755 "$WORKDIR"
    : > "$WORKDIR/results.tsv"
    if [ "$KEEP" = 0 ]; then
        trap 'rm -rf "$WORKDIR"' EXIT
    else
        log "keeping $WORKDIR"
    fi
    make_certificate
    printf 'note\tchurn\t%s\n' "$CHURN_FILES" >> "$WORKDIR/results.tsv"
    local args=(--workdir "$WORKDIR" --runs "$RUNS" --sessions "$SESSIONS"
                --modes "$MODES" --tls-sessions "$TLS_SESSIONS")
    [ "$QUICK" = 1 ] && args+=(--quick)
    [ -n "$HARBOR_PROGRAM" ] && args+=(--harbor "$HARBOR_PROGRAM")
    [ "$SPLIT" = 1 ] && args+=(--split)
    local side fs cases status=0
    if wanted smtp; then
        log "=== smtp-source against smtp-sink (the generator's ceiling)"
        unshare -n -- bash "$SELF" --phase sink --cases smtp "${args[@]}" || \
            log "compare.sh: the sink phase failed; the ceiling may be missing"
    fi
    for fs in ${FS_LIST//,/ }; do
        # Every case on the root file system; the intake cases on the others.
        cases=$CASES
        if [ "$fs" != root ]; then
            wanted smtp || continue
            cases=smtp
        fi
        [ "$fs" = ext4 ] && make_ext4_image
        for side in peers harbor; do
            [ "$ONLY" = both ] || [ "$ONLY" = "$side" ] || continue
            log "=== $side ($fs)"
            local ns=(unshare -n)
            [ "$fs" = ext4 ] && ns=(unshare -m -n)
            "${ns[@]}" -- bash "$SELF" --phase "$side" --phase-fs "$fs" --cases "$cases" \
                "${args[@]}" || {
                status=$?
                log "compare.sh: the $side phase ($fs) failed ($status); its figures may be missing"
            }
        done
        rm -f "$WORKDIR/ext4.img"
    done
    print_table "$WORKDIR/results.tsv"
    return $status
}

# A new ext4 with its default journal, in a sparse file of the work
# directory; each phase mounts it in a mount namespace of its own.
make_ext4_image() {
    rm -f "$WORKDIR/ext4.img"
    truncate -s "${EXT4_IMAGE_MB}M" "$WORKDIR/ext4.img"
    # Inode tables and journal written now, not by a kernel thread during the cases.
    mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$WORKDIR/ext4.img" >/dev/null || \
        die "mkfs.ext4 failed"
}

# One certificate and key for both sides, made for this run only.
make_certificate() {
    local dir="$WORKDIR/tls"
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=bench.example.net -keyout "$dir/key.pem" -out "$dir/cert.pem" \
        2>/dev/null || die "openssl could not make the certificate"
    chmod 644 "$dir/cert.pem"
    chmod 600 "$dir/key.pem"
}

print_table() {
    python3 - "$1" "$RUNS" <<'EOF'
import statistics, sys
path, runs = sys.argv[1], int(sys.argv[2])
# case id -> (label, unit, better)
CASES = [
    ("smtp.1.single.250", "SMTP intake, 1 session, 1 msg/conn, to last 250", "msg/s", "high"),
    ("smtp.1.single.mbox", "SMTP intake, 1 session, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("smtp.10.single.250", "SMTP intake, 10 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("smtp.10.single.mbox", "SMTP intake, 10 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("smtp.50.single.250", "SMTP intake, 50 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("smtp.50.single.mbox", "SMTP intake, 50 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("smtp.1.multi.250", "SMTP intake, 1 session, many msg/conn, to last 250", "msg/s", "high"),
    ("smtp.1.multi.mbox", "SMTP intake, 1 session, many msg/conn, to last mailbox file", "msg/s", "high"),
    ("smtp.10.multi.250", "SMTP intake, 10 sessions, many msg/conn, to last 250", "msg/s", "high"),
    ("smtp.10.multi.mbox", "SMTP intake, 10 sessions, many msg/conn, to last mailbox file", "msg/s", "high"),
    ("smtp.50.multi.250", "SMTP intake, 50 sessions, many msg/conn, to last 250", "msg/s", "high"),
    ("smtp.50.multi.mbox", "SMTP intake, 50 sessions, many msg/conn, to last mailbox file", "msg/s", "high"),
    ("e2e.p50", "End to end, 250 to mailbox file, 10 sessions, p50", "ms", "low"),
    ("e2e.p99", "End to end, 250 to mailbox file, 10 sessions, p99", "ms", "low"),
    ("accept.smtp.p50", "Accept to greeting, SMTP (POP3 idle), p50", "ms", "low"),
    ("accept.smtp.p99", "Accept to greeting, SMTP (POP3 idle), p99", "ms", "low"),
    ("accept.pop3.p50", "Accept to greeting, POP3 (SMTP idle), p50", "ms", "low"),
    ("accept.pop3.p99", "Accept to greeting, POP3 (SMTP idle), p99", "ms", "low"),
    ("pop3.login.1", "POP3 logins, 1 client", "logins/s", "high"),
    ("pop3.login.20", "POP3 logins, 20 clients", "logins/s", "high"),
    ("pop3.msgs.1", "POP3 retrieval, 1 client", "msg/s", "high"),
    ("pop3.msgs.20", "POP3 retrieval, 20 clients", "msg/s", "high"),
    ("pop3.mbps.1", "POP3 retrieval, 1 client", "MB/s", "high"),
    ("pop3.mbps.20", "POP3 retrieval, 20 clients", "MB/s", "high"),
    ("tlssmtp.10.250", "SMTP STARTTLS intake, 10 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("tlssmtp.10.mbox", "SMTP STARTTLS intake, 10 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("tlssmtp.50.250", "SMTP STARTTLS intake, 50 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("tlssmtp.50.mbox", "SMTP STARTTLS intake, 50 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("pop3s.login.1", "POP3S logins, 1 client", "logins/s", "high"),
    ("pop3s.login.20", "POP3S logins, 20 clients", "logins/s", "high"),
    ("pop3s.msgs.1", "POP3S retrieval, 1 client", "msg/s", "high"),
    ("pop3s.msgs.20", "POP3S retrieval, 20 clients", "msg/s", "high"),
    ("pop3s.mbps.1", "POP3S retrieval, 1 client", "MB/s", "high"),
    ("pop3s.mbps.20", "POP3S retrieval, 20 clients", "MB/s", "high"),
    ("relay.50.250", "Relay, 50 sessions in, to remote domains, to last 250", "msg/s", "high"),
    ("relay.50.sent", "Relay, 50 sessions in, to last message at smtp-sink", "msg/s", "high"),
    ("deferred.fill", "Deferred queue filled (4xx at RCPT), to last message deferred", "msg/s", "high"),
    ("deferred.e2e.p50", "End to end with the deferred queue waiting, 10 sessions, p50", "ms", "low"),
    ("deferred.e2e.p99", "End to end with the deferred queue waiting, 10 sessions, p99", "ms", "low"),
    ("submission.10.250", "Submission 587, STARTTLS and AUTH, 10 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("submission.10.mbox", "Submission 587, STARTTLS and AUTH, 10 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("submission.50.250", "Submission 587, STARTTLS and AUTH, 50 sessions, 1 msg/conn, to last 250", "msg/s", "high"),
    ("submission.50.mbox", "Submission 587, STARTTLS and AUTH, 50 sessions, 1 msg/conn, to last mailbox file", "msg/s", "high"),
    ("pop3growth.small.p50", "POP3 login + STAT, mailbox of %s messages, p50", "ms", "low"),
    ("pop3growth.small.p99", "POP3 login + STAT, mailbox of %s messages, p99", "ms", "low"),
    ("pop3growth.large.p50", "POP3 login + STAT, mailbox of %s messages, p50", "ms", "low"),
    ("pop3growth.large.p99", "POP3 login + STAT, mailbox of %s messages, p99", "ms", "low"),
    ("restart.first", "Restart with %s messages waiting: to the first delivered file", "ms", "low"),
    ("restart.rate", "Restart with %s messages waiting: drain rate", "msg/s", "high"),
    ("restart.live", "The same backlog handed to the running server: delivery rate", "msg/s", "high"),
    ("dkim.rsa.small", "DKIM sign (peer: dkimpy), rsa-sha256, 4 KB message", "msg/s", "high"),
    ("dkim.rsa.large", "DKIM sign (peer: dkimpy), rsa-sha256, 10 MB message", "msg/s", "high"),
    ("dkim.ed25519.small", "DKIM sign (peer: dkimpy), ed25519-sha256, 4 KB message", "msg/s", "high"),
    ("dkim.ed25519.large", "DKIM sign (peer: dkimpy), ed25519-sha256, 10 MB message", "msg/s", "high"),
    ("bigmsg.intake.mbps", "One big message: intake, DATA to 250", "MB/s", "high"),
    ("bigmsg.intake.rss", "One big message: intake and delivery, server RSS growth", "MB", "low"),
    ("bigmsg.delivery.s", "One big message: 250 to the mailbox file", "s", "low"),
    ("bigmsg.retr.mbps", "One big message: RETR (peer: Dovecot)", "MB/s", "high"),
    ("bigmsg.retr.rss", "One big message: RETR, server RSS growth", "MB", "low"),
]
values = {}
notes = {}
for line in open(path):
    parts = line.rstrip("\n").split("\t")
    if len(parts) == 3 and parts[0] == "note":
        notes[parts[1]] = parts[2]
        continue
    if len(parts) != 4:
        continue
    side, run, case, value = parts
    values.setdefault((side, case), []).append(float(value))
grow = notes.get("pop3growth", "1000 100000").split()
backlog = notes.get("restart", "100000")
cases = [(c, l % (backlog if c.startswith("restart.") else grow[0 if ".small." in c else -1])
          if "%s" in l else l, u, b) for (c, l, u, b) in CASES]
# The intake cases again on the other file systems, after those on root.
FILE_SYSTEMS = [("churn", "root fs after a churn"), ("ext4", "new ext4 with journal")]
last_smtp = max(i for i, c in enumerate(cases) if c[0].startswith("smtp."))
extra = []
for fs, note in FILE_SYSTEMS:
    for case, label, unit, better in CASES:
        if case.startswith("smtp.") and any(c == case + "@" + fs for (_, c) in values):
            extra.append((case + "@" + fs, "%s (%s)" % (label, note), unit, better))
cases[last_smtp + 1:last_smtp + 1] = extra
# Other session counts of the STARTTLS intake and of submission, when asked for.
for prefix, title in (("tlssmtp", "SMTP STARTTLS intake"),
                      ("submission", "Submission 587, STARTTLS and AUTH")):
    counts = {int(c.split(".")[1]) for (_, c) in values if c.startswith(prefix + ".")}
    for n in sorted(counts - {10, 50}):
        for end, what in (("250", "last 250"), ("mbox", "last mailbox file")):
            cases.append(("%s.%d.%s" % (prefix, n, end),
                          "%s, %d sessions, 1 msg/conn, to %s" % (title, n, what),
                          "msg/s", "high"))
held = sorted({int(case.split(".")[1]) for (_, case) in values if case.startswith("idle.")})
for n in held:
    cases.append(("idle.%d.total" % n, "Idle SMTP connections: %d held, server memory (PSS)" % n,
                  "MB", "low"))
    cases.append(("idle.%d.per" % n, "Idle SMTP connections: %d held, memory per connection" % n,
                  "KB/conn", "low"))
held = sorted({int(case.split(".")[1]) for (_, case) in values if case.startswith("tlsidle.")})
for n in held:
    cases.append(("tlsidle.%d.total" % n,
                  "Idle SMTP connections after STARTTLS: %d held, server memory (PSS)" % n,
                  "MB", "low"))
    cases.append(("tlsidle.%d.per" % n,
                  "Idle SMTP connections after STARTTLS: %d held, memory per connection" % n,
                  "KB/conn", "low"))

def median(side, case):
    v = values.get((side, case))
    return statistics.median(v) if v else None

def fmt(v):
    if v is None:
        return "-"
    return "%.0f" % v if abs(v) >= 100 else ("%.2f" % v if abs(v) < 10 else "%.1f" % v)

width = max(len(c[1]) for c in cases)
# smtp-source against smtp-sink: what the generator reaches when nothing is stored.
def ceiling(case):
    base = case.split("@")[0]
    return median("sink", base) if base.endswith(".250") else None
has_sink = any(side == "sink" for (side, _) in values)
print()
print("Harbor %s against Postfix %s with Dovecot %s, median of %d run(s)" %
      (notes.get("harbor", "?"), notes.get("postfix", "?"), notes.get("dovecot", "?"), runs))
sink_head = " %10s %8s" % ("smtp-sink", "of sink") if has_sink else ""
print("%-*s  %-8s %10s %10s %8s%s  %s" % (width, "case", "unit", "Harbor", "peer", "ratio",
                                          sink_head, "better"))
for case, label, unit, better in cases:
    h, p = median("harbor", case), median("peers", case)
    if h is None and p is None:
        continue  # a case this run left out
    ratio = "-" if h is None or p is None or p == 0 else "%.2f" % (h / p)
    sink = ""
    if has_sink:
        c = ceiling(case)
        share = "-" if c is None or h is None or c == 0 else "%.0f%%" % (100 * h / c)
        sink = " %10s %8s" % (fmt(c) if c is not None else "", share if c is not None else "")
    print("%-*s  %-8s %10s %10s %8s%s  %s" % (width, label, unit, fmt(h), fmt(p), ratio, sink,
                                              "higher" if better == "high" else "lower"))
print()
print("ratio = Harbor / peer. Peers: Postfix (smtpd, cleanup fsync before 250, virtual(8)")
print("maildir delivery with fsync, as shipped) and Dovecot (POP3, passwd-file). Passwords:")
print("plaintext on both sides (Dovecot {PLAIN}; Harbor's PAM pam_matrix compares plaintext).")
print("Memory: sum of PSS over the server's processes with the idle connections held; per")
print("connection = that sum / connections (the server's base included).")
print("Loads: SMTP smtp-source, %s; POP3 pop3load; latency and idle compare_probe." %
      "4 KB messages to 4 local users")
print("Relay: 5 smtp-source of 10 sessions, each to one of 5 remote domains, all at one")
print("smtp-sink; Harbor finds it through a name server (MX, A), Postfix through transport_maps;")
print("both at their default concurrency. Deferred: %s messages held by a sink that answers" %
      notes.get("deferred", "?"))
print("RCPT with 450, then the end-to-end probe to local mailboxes.")
print("File systems of the intake cases: root (the work directory's), root after %s empty" %
      notes.get("churn", "?"))
print("files were made and removed beside both servers just before each case, and a new ext4")
print("with its default journal on a loop device. smtp-sink: the same smtp-source load against")
print("Postfix's smtp-sink, which stores nothing (the generator's ceiling); of sink = Harbor / it.")
print("TLS: one self-signed EC P-256 certificate on both sides, TLS 1.3, a full handshake")
print("per connection, load and idle from bench/tls_load (OpenSSL); Postfix with")
print("smtpd_tls_security_level=may, Dovecot with ssl=yes on its pop3s listener.")
print("Submission: Postfix's smtpd on 587 with smtpd_tls_security_level=encrypt, SASL through")
print("Dovecot's auth socket (passwd-file, {PLAIN}) and reject_sender_login_mismatch; Harbor")
print("on submissionport with PAM (pam_matrix, plaintext). AUTH PLAIN, then 4 KB to 4 users.")
if notes.get("bigmsg"):
    print("Big message: %s bytes, lines of 60 to 78 characters, some stuffed and 8-bit;" %
          notes["bigmsg"])
    print("RSS growth = peak of the summed VmRSS of the server's processes (sampled every")
    print("10 ms) over the sum just before DATA; RETR checked byte for byte.")
EOF
}

# --- helpers of a phase -----------------------------------------------------

now() { printf '%s' "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", n / s; else print 0 }'; }

record() {  # case value
    printf '%s\t%s\t%s\t%s\n' "$PHASE" "$RUN" "$1" "$2" >> "$WORKDIR/results.tsv"
    log "  $PHASE run $RUN: $1 = $2"
}

# Where the servers' trees lie: the work directory, or the loop file system.
SERVERS=
# The suffix of the intake cases' names on a file system other than root.
fs_suffix() { [ "$FS" = root ] || printf '@%s' "$FS"; }

# CHURN_FILES empty files made and removed beside both servers' trees: what
# a file system sees from test and benchmark clean-ups.
churn_files() {
    python3 - "$SERVERS/churn" "$CHURN_FILES" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
os.makedirs(d, exist_ok=True)
names = [os.path.join(d, "f%d" % i) for i in range(n)]
for name in names:
    os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o600))
for name in names:
    os.unlink(name)
EOF
}

field() {  # key line -> value of key=value in line
    printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n1
}

# Every process of the server side: the roots and their descendants.
server_pids() {
    ps -e -o pid=,ppid= | awk -v roots="$*" '
        BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) want[r[i]] = 1 }
        { parent[$1] = $2; pids[NR] = $1 }
        END {
            changed = 1
            while (changed) {
                changed = 0
                for (i in pids) { p = pids[i]
                    if (!(p in want) && (parent[p] in want)) { want[p] = 1; changed = 1 } }
            }
            for (p in want) print p
        }'
}

# Proportional set size of the server side in kB: shared pages counted once.
server_pss_kb() {
    local total=0 pid kb
    for pid in $(server_pids $(server_roots)); do
        kb=$(awk '/^Pss:/ { print $2; exit }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

clear_mailboxes() {
    local d
    for d in $(mailbox_dirs); do
        find "$d" -maxdepth 1 -type f -delete 2>/dev/null || true
    done
}

# One intake case: smtp-source processes, each to one of the four users,
# sessions and messages split among them; times to the last "250" (the
# generators' end) and to the last file in the mailboxes.
smtp_case() {  # sessions per-connection(single|multi)
    local sessions=$1 mode=$2 total=$SMTP_MESSAGES
    local procs=1
    [ "$sessions" -ge 10 ] && procs=4
    [ "$sessions" -ge 50 ] && procs=8
    local flag=()
    [ "$mode" = multi ] && flag=(-d)
    clear_mailboxes
    [ "$FS" = churn ] && churn_files
    sync
    local dirs
    dirs=$(mailbox_dirs | tr '\n' ',' | sed 's/,$//')
    local t0 t250 out waiter= ok=1
    t0=$(now)
    if [ "$PHASE" != sink ]; then
        "$PROBE" wait --dirs "$dirs" --count "$total" --suffix "$(mailbox_suffix)" \
            --timeout-ms $DELIVERY_TIMEOUT_MS > "$WORKDIR/wait.out" &
        waiter=$!
    fi
    if [ "$sessions" = 1 ]; then
        # One session in all: the four users one after the other.
        local u share
        for u in $(seq 1 $SMTP_USERS); do
            share=$(( total / SMTP_USERS + (u <= total % SMTP_USERS ? 1 : 0) ))
            timeout $CASE_TIMEOUT smtp-source -4 -s 1 -m "$share" -l $SMTP_SIZE "${flag[@]}" \
                -M client.example -f bench@client.example -t "user$u@$DOMAIN" \
                127.0.0.1:25 || ok=0
        done
    else
        local pids=() i s
        local left=$total given
        for i in $(seq 0 $((procs - 1))); do
            s=$(( sessions / procs + (i < sessions % procs ? 1 : 0) ))
            if [ "$i" = $((procs - 1)) ]; then given=$left; else given=$(( total * s / sessions )); fi
            left=$(( left - given ))
            timeout $CASE_TIMEOUT smtp-source -4 -s "$s" -m "$given" -l $SMTP_SIZE "${flag[@]}" \
                -M client.example -f bench@client.example \
                -t "user$(( i % SMTP_USERS + 1 ))@$DOMAIN" 127.0.0.1:25 &
            pids+=($!)
        done
        for i in "${pids[@]}"; do wait "$i" || ok=0; done
    fi
    t250=$(now)
    if [ "$PHASE" = sink ]; then
        [ "$ok" = 1 ] && record "smtp.$sessions.$mode.250" "$(rate "$total" "$(elapsed "$t0" "$t250")")"
        return 0
    fi
    wait "$waiter" || ok=0
    out=$(cat "$WORKDIR/wait.out")
    if [ "$ok" != 1 ]; then
        log "  smtp $sessions $mode ($FS): a generator or the delivery failed ($out)"
        return 0
    fi
    local reached
    reached=$(field reached_at "$out")
    record "smtp.$sessions.$mode.250$(fs_suffix)" "$(rate "$total" "$(elapsed "$t0" "$t250")")"
    record "smtp.$sessions.$mode.mbox$(fs_suffix)" "$(rate "$total" "$(elapsed "$t0" "$reached")")"
}

e2e_case() {
    clear_mailboxes
    local dirs out
    dirs=$(mailbox_dirs | tr '\n' ',' | sed 's/,$//')
    if out=$(timeout $CASE_TIMEOUT "$PROBE" e2e --port 25 --sessions 10 --count $E2E_MESSAGES \
            --users $SMTP_USERS --rcpt-format "user%d@$DOMAIN" --size $SMTP_SIZE \
            --dirs "$dirs" --suffix "$(mailbox_suffix)" --timeout-ms $REPLY_TIMEOUT_MS); then
        record e2e.p50 "$(field p50_ms "$out")"
        record e2e.p99 "$(field p99_ms "$out")"
    else
        log "  e2e failed: $out"
    fi
}

accept_case() {  # protocol port
    local out
    if out=$(timeout $CASE_TIMEOUT "$PROBE" accept --port "$2" --protocol "$1" \
            --count $ACCEPTS --timeout-ms $REPLY_TIMEOUT_MS); then
        record "accept.$1.p50" "$(field p50_ms "$out")"
        record "accept.$1.p99" "$(field p99_ms "$out")"
    else
        log "  accept $1 failed: $out"
    fi
}

idle_case() {  # connections [tls]
    local n=$1 ready="$WORKDIR/idle.ready" with pid waited=0 prefix=idle
    rm -f "$ready"
    if [ "${2:-}" = tls ]; then
        prefix=tlsidle
        "$TLSLOAD" idle --port 25 --protocol smtp --count "$n" --ready-file "$ready" \
            --hold-seconds 600 --timeout-ms $REPLY_TIMEOUT_MS > "$WORKDIR/idle.out" &
    else
        "$PROBE" idle --port 25 --count "$n" --ready-file "$ready" --hold-seconds 600 \
            --timeout-ms $REPLY_TIMEOUT_MS > "$WORKDIR/idle.out" &
    fi
    pid=$!
    while [ ! -e "$ready" ] && kill -0 "$pid" 2>/dev/null && [ $waited -lt $((CASE_TIMEOUT * 5)) ]; do
        sleep 0.2
        waited=$((waited + 1))
    done
    if [ ! -e "$ready" ]; then
        log "  idle $n: the probe did not get its connections"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 0
    fi
    sleep 2  # let the server settle into its idle state
    with=$(server_pss_kb)
    local greeted
    greeted=$(field greeted "$(cat "$ready")")
    rm -f "$ready"
    wait "$pid" || true
    if [ "${greeted:-0}" != "$n" ]; then
        log "  idle $n: only ${greeted:-0} connections were greeted"
        return 0
    fi
    # Per connection: all of the server's memory over the connections held,
    # its base included. A difference from a reading before would count
    # Postfix's smtpd processes still idling from earlier cases (they live
    # for max_idle) against the base.
    record "$prefix.$n.total" "$(awk -v k="$with" 'BEGIN { printf "%.1f", k / 1024 }')"
    record "$prefix.$n.per" "$(awk -v k="$with" -v n="$n" 'BEGIN { printf "%.1f", k / n }')"
    sleep 2  # the server closes its side
}

pop3_cases() {
    local expect=$((POP_SMALL + POP_LARGE)) out clients sessions
    # Warm-up, not measured: page cache, and Dovecot's indexes.
    timeout $CASE_TIMEOUT "$POP3LOAD" --port 110 --clients $POP_USERS --sessions $POP_USERS \
        --users $POP_USERS --user-format 'pop%d' --password $PASSWORD --mode full \
        --expect $expect --timeout-ms $REPLY_TIMEOUT_MS > /dev/null || \
        log "  pop3 warm-up failed"
    for clients in 1 20; do
        if out=$(timeout $CASE_TIMEOUT "$POP3LOAD" --port 110 --clients $clients \
                --sessions $POP_LOGINS --users $POP_USERS --user-format 'pop%d' \
                --password $PASSWORD --mode login --timeout-ms $REPLY_TIMEOUT_MS); then
            record "pop3.login.$clients" "$(field logins_per_s "$out")"
        else
            log "  pop3 logins, $clients clients, failed: $out"
        fi
        sessions=$POP_USERS
        [ $clients -gt 1 ] && sessions=$((POP_USERS * 3))
        if out=$(timeout $CASE_TIMEOUT "$POP3LOAD" --port 110 --clients $clients \
                --sessions $sessions --users $POP_USERS --user-format 'pop%d' \
                --password $PASSWORD --mode full --expect $expect \
                --timeout-ms $REPLY_TIMEOUT_MS); then
            record "pop3.msgs.$clients" "$(field msg_per_s "$out")"
            record "pop3.mbps.$clients" "$(field mb_per_s "$out")"
        else
            log "  pop3 retrieval, $clients clients, failed: $out"
        fi
    done
}

# STARTTLS intake: tls_load's sessions, one message per connection, to the
# four users; times to the last 250 and to the last mailbox file. With a
# case name, port and further tls_load arguments: the same load elsewhere
# (submission).
tls_smtp_case() {  # sessions [case port tls_load-arguments...]
    local sessions=$1 name=${2:-tlssmtp} port=${3:-25}
    shift $(( $# < 3 ? $# : 3 ))
    local total=$SMTP_MESSAGES dirs t0 t250 out waiter ok=1
    clear_mailboxes
    sync
    dirs=$(mailbox_dirs | tr '\n' ',' | sed 's/,$//')
    t0=$(now)
    "$PROBE" wait --dirs "$dirs" --count "$total" --suffix "$(mailbox_suffix)" \
        --timeout-ms $DELIVERY_TIMEOUT_MS > "$WORKDIR/wait.out" &
    waiter=$!
    timeout $CASE_TIMEOUT "$TLSLOAD" smtp --port "$port" --sessions "$sessions" --count "$total" \
        --users $SMTP_USERS --rcpt-format "user%d@$DOMAIN" --size $SMTP_SIZE \
        --timeout-ms $REPLY_TIMEOUT_MS "$@" > "$WORKDIR/tls_load.out" || ok=0
    t250=$(now)
    # A refused message never arrives: the waiter would wait its time out.
    [ "$ok" = 1 ] || kill "$waiter" 2>/dev/null || true
    wait "$waiter" || ok=0
    out=$(cat "$WORKDIR/wait.out")
    if [ "$ok" != 1 ]; then
        log "  $name $sessions: the load or the delivery failed ($(cat "$WORKDIR/tls_load.out") $out)"
        return 0
    fi
    record "$name.$sessions.250" "$(rate "$total" "$(elapsed "$t0" "$t250")")"
    record "$name.$sessions.mbox" "$(rate "$total" "$(elapsed "$t0" "$(field reached_at "$out")")")"
}

# Submission: user1 logs in and sends as itself to the four users.
submission_case() {  # sessions
    tls_smtp_case "$1" submission 587 --auth "user1:$PASSWORD" --from "user1@$DOMAIN"
}

# POP3 from the first byte on 995: the plain case's loads over TLS.
pop3s_cases() {
    local expect=$((POP_SMALL + POP_LARGE)) out clients sessions
    local common=(--port 995 --users $POP_USERS --user-format 'pop%d' --password $PASSWORD
                  --timeout-ms $REPLY_TIMEOUT_MS)
    timeout $CASE_TIMEOUT "$TLSLOAD" pop3 "${common[@]}" --clients $POP_USERS \
        --sessions $POP_USERS --mode full --expect $expect > /dev/null || \
        log "  pop3s warm-up failed"
    for clients in 1 20; do
        if out=$(timeout $CASE_TIMEOUT "$TLSLOAD" pop3 "${common[@]}" --clients $clients \
                --sessions $POP_LOGINS --mode login); then
            record "pop3s.login.$clients" "$(field logins_per_s "$out")"
        else
            log "  pop3s logins, $clients clients, failed: $out"
        fi
        sessions=$POP_USERS
        [ $clients -gt 1 ] && sessions=$((POP_USERS * 3))
        if out=$(timeout $CASE_TIMEOUT "$TLSLOAD" pop3 "${common[@]}" --clients $clients \
                --sessions $sessions --mode full --expect $expect); then
            record "pop3s.msgs.$clients" "$(field msg_per_s "$out")"
            record "pop3s.mbps.$clients" "$(field mb_per_s "$out")"
        else
            log "  pop3s retrieval, $clients clients, failed: $out"
        fi
    done
}

# --- the relay cases ------------------------------------------------------------

SINK_PID=; SINK_NS=; DNS_PID=
relay_wanted() { wanted relay || wanted deferred; }

# Two smtp-sinks in a namespace of their own, reached over a veth pair: one
# takes every message, one answers RCPT with 450 (the deferred case).
sinks_start() {
    rm -f "$WORKDIR/sinkns.pid"
    unshare -n -- bash -c 'echo $$ > "$0"; exec sleep 100000' "$WORKDIR/sinkns.pid" &
    SINK_NS=$!
    local i ns
    for i in $(seq 1 50); do [ -s "$WORKDIR/sinkns.pid" ] && break; sleep 0.1; done
    ns=$(cat "$WORKDIR/sinkns.pid")
    ip link add hb0 type veth peer name hb1 || die "no veth pair for the sinks"
    ip link set hb1 netns "$ns"
    ip addr add $LINK_ADDRESS/24 dev hb0
    ip link set hb0 up
    nsenter -t "$ns" -n sh -c "ip link set lo up; ip addr add $SINK_ADDRESS/24 dev hb1; \
        ip addr add $DEFER_ADDRESS/24 dev hb1; ip link set hb1 up"
    nsenter -t "$ns" -n smtp-sink -c -u nobody -m 1000 $SINK_ADDRESS:25 1000 \
        > "$WORKDIR/sink.out" 2>&1 &
    SINK_PID=$!
    nsenter -t "$ns" -n smtp-sink -c -u nobody -m 1000 -r RCPT $DEFER_ADDRESS:25 1000 \
        > "$WORKDIR/defer.out" 2>&1 &
    SINK_PID="$SINK_PID $!"
    local table="" d
    for d in $RELAY_DOMAINS; do table="$table $d=$SINK_ADDRESS"; done
    ip addr add $BENCH_DNS/8 dev lo 2>/dev/null || true
    python3 "$HERE/bench_dns.py" $BENCH_DNS $table $DEFER_DOMAIN=$DEFER_ADDRESS &
    DNS_PID=$!
    printf 'note\tdeferred\t%s\n' "$DEFERRED_MESSAGES" >> "$WORKDIR/results.tsv"
}

sinks_stop() {
    local pid
    for pid in $SINK_PID $DNS_PID $SINK_NS; do kill "$pid" 2>/dev/null || true; done
    ip link del hb0 2>/dev/null || true
    return 0
}

# Messages the sink has taken so far (its running counter's last value).
sink_count() {
    local n
    n=$(tr '\r' '\n' < "$WORKDIR/sink.out" 2>/dev/null | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -n1)
    echo "${n:-0}"
}

wait_until() {  # seconds command...: polls the command until it succeeds
    local limit=$1 start=$SECONDS
    shift
    until "$@"; do
        [ $((SECONDS - start)) -ge "$limit" ] && return 1
        sleep 0.02
    done
}

sink_reached() { [ "$(sink_count)" -ge "$1" ]; }
deferred_reached() { [ "$(deferred_count)" -ge "$1" ]; }

# 50 sessions in, every message to one of five remote domains at the sink;
# times to the last 250 and to the last message the sink took.
relay_case() {
    local total=$RELAY_MESSAGES before t0 t250 tsent ok=1 i=0 d pids=()
    before=$(sink_count)
    t0=$(now)
    for d in $RELAY_DOMAINS; do
        timeout $CASE_TIMEOUT smtp-source -4 -s 10 -m $((total / 5)) -l $SMTP_SIZE \
            -M client.example -f "user1@$DOMAIN" -t "rcpt$i@$d" 127.0.0.1:25 &
        pids+=($!)
        i=$((i + 1))
    done
    for i in "${pids[@]}"; do wait "$i" || ok=0; done
    t250=$(now)
    if [ "$ok" != 1 ] || ! wait_until $CASE_TIMEOUT sink_reached $((before + total)); then
        log "  relay: a generator failed or the sink got $(( $(sink_count) - before )) of $total"
        return 0
    fi
    tsent=$(now)
    record relay.50.250 "$(rate "$total" "$(elapsed "$t0" "$t250")")"
    record relay.50.sent "$(rate "$total" "$(elapsed "$t0" "$tsent")")"
}

# Fills the deferred queue through the deferring sink, then the end-to-end
# probe to local mailboxes while it waits; emptied afterwards.
deferred_case() {
    local total=$DEFERRED_MESSAGES t0 tdone dirs out
    t0=$(now)
    if ! timeout $CASE_TIMEOUT smtp-source -4 -s 20 -m "$total" -l 1024 -M client.example \
            -f "user1@$DOMAIN" -t "waits@$DEFER_DOMAIN" 127.0.0.1:25; then
        log "  deferred: the generator failed"
        return 0
    fi
    if ! wait_until $CASE_TIMEOUT deferred_reached "$total"; then
        log "  deferred: only $(deferred_count) of $total deferred"
        purge_deferred
        return 0
    fi
    tdone=$(now)
    record deferred.fill "$(rate "$total" "$(elapsed "$t0" "$tdone")")"
    clear_mailboxes
    dirs=$(mailbox_dirs | tr '\n' ',' | sed 's/,$//')
    if out=$(timeout $CASE_TIMEOUT "$PROBE" e2e --port 25 --sessions 10 --count $E2E_MESSAGES \
            --users $SMTP_USERS --rcpt-format "user%d@$DOMAIN" --size $SMTP_SIZE \
            --dirs "$dirs" --suffix "$(mailbox_suffix)" --timeout-ms $REPLY_TIMEOUT_MS); then
        record deferred.e2e.p50 "$(field p50_ms "$out")"
        record deferred.e2e.p99 "$(field p99_ms "$out")"
    else
        log "  deferred e2e failed: $out"
    fi
    purge_deferred
}

# Login + STAT on the small and the large mailbox, one login after another.
pop3growth_case() {
    local n size=small out
    for n in $GROW_SIZES; do
        if out=$(timeout $CASE_TIMEOUT python3 "$HERE/pop3_growth.py" --port 110 --user "grow$n" \
                --password $PASSWORD --logins $GROW_LOGINS --expect "$n"); then
            record "pop3growth.$size.p50" "$(field p50_ms "$out")"
            record "pop3growth.$size.p99" "$(field p99_ms "$out")"
        else
            log "  pop3growth $n failed: $out"
        fi
        size=large
    done
}

# A start with RESTART_MESSAGES of local mail waiting, then the same backlog
# handed to the running server. Harbor: its spool written by hand while it
# is stopped, or renamed into the running one's. Postfix: its queue filled
# with the messages put on hold, released while it is stopped, or while it
# runs.
restart_case() {
    local n=$RESTART_MESSAGES dirs out
    dirs=$(mailbox_dirs | tr '\n' ',' | sed 's/,$//')
    printf 'note\trestart\t%s\n' "$n" >> "$WORKDIR/results.tsv"
    clear_mailboxes
    if [ "$PHASE" = harbor ]; then
        local spool="$HB/inst/Mail/incoming"
        harbor_stop
        python3 "$HERE/restart_backlog.py" fill --spool "$spool" --first 1000001 --count "$n" \
            --users $SMTP_USERS --rcpt-format "user%d@$DOMAIN" --size $SMTP_SIZE
        out=$(python3 "$HERE/restart_backlog.py" time --dirs "$dirs" --count "$n" \
                --timeout $CASE_TIMEOUT -- env "${HB_ENV[@]}" \
                sh -c 'cd "$1" && exec ./harbor -start < /dev/null' sh "$HB/inst") || \
            log "  restart failed: $out"
        wait_until 30 harbor_running && wait_listening 25 || die "harbor did not come back"
    else
        postfix_fill_hold "$n" || return 0
        postfix -c "$PF/etc" stop >/dev/null 2>&1 || true
        wait_until 30 postfix_stopped || die "postfix did not stop"
        postsuper -c "$PF/etc" -H ALL >/dev/null 2>&1 || true
        out=$(python3 "$HERE/restart_backlog.py" time --dirs "$dirs" --count "$n" \
                --timeout $CASE_TIMEOUT -- postfix -c "$PF/etc" start) || \
            log "  restart failed: $out"
    fi
    record restart.first "$(field first_ms "$out")"
    record restart.rate "$(field rate "$out")"
    clear_mailboxes
    if [ "$PHASE" = harbor ]; then
        out=$(python3 "$HERE/restart_backlog.py" live --spool "$HB/inst/Mail/incoming" \
                --first 2000001 --count "$n" --users $SMTP_USERS \
                --rcpt-format "user%d@$DOMAIN" --size $SMTP_SIZE --dirs "$dirs" \
                --timeout $CASE_TIMEOUT) || log "  restart, live, failed: $out"
    else
        postfix_fill_hold "$n" || return 0
        out=$(python3 "$HERE/restart_backlog.py" time --dirs "$dirs" --count "$n" \
                --timeout $CASE_TIMEOUT -- sh -c \
                'postsuper -c "$1" -H ALL >/dev/null 2>&1 && postqueue -c "$1" -f' sh "$PF/etc") || \
            log "  restart, live, failed: $out"
    fi
    record restart.live "$(field rate "$out")"
    clear_mailboxes
}

# Postfix's queue filled with n messages on hold (smtp-source, 20 sessions).
postfix_fill_hold() {  # n
    local n=$1
    postconf -c "$PF/etc" -e "smtpd_client_restrictions = check_client_access static:HOLD"
    postfix -c "$PF/etc" reload >/dev/null 2>&1 || true
    local u pids=() ok=1
    for u in $(seq 1 $SMTP_USERS); do
        timeout $CASE_TIMEOUT smtp-source -4 -s 5 -m $(( n / SMTP_USERS )) -l $SMTP_SIZE \
            -M client.example -f bench@client.example -t "user$u@$DOMAIN" 127.0.0.1:25 &
        pids+=($!)
    done
    for u in "${pids[@]}"; do wait "$u" || ok=0; done
    postconf -c "$PF/etc" -X smtpd_client_restrictions
    postfix -c "$PF/etc" reload >/dev/null 2>&1 || true
    if [ "$ok" != 1 ] || ! wait_until $CASE_TIMEOUT held_reached "$n"; then
        log "  restart: only $(held_count) of $n held"
        return 1
    fi
}
held_count() { find "$PF/queue/hold" -type f 2>/dev/null | wc -l; }
held_reached() { [ "$(held_count)" -ge "$1" ]; }
postfix_stopped() { [ -z "$(postfix_master)" ]; }

# Signing alone, on this side's turn: Harbor's signer, or dkimpy for the peers.
dkim_case() {
    local side=peers line
    [ "$PHASE" = harbor ] && side=harbor
    while read -r line; do
        record "${line%% *}" "${line#* }"
    done < <(python3 "$HERE/dkim_bench.py" --build "$BUILD_DIR" --only "$side" \
                 --seconds "$([ "$QUICK" = 1 ] && echo 0.5 || echo 2)")
}

# One big message to user1: in, into the mailbox, out by RETR. The peers'
# RETR is Dovecot's, of the file Postfix delivered, linked into its maildir.
bigmsg_case() {
    local dir out roots retr_roots user=user1
    [ "$RUN" = 1 ] && printf 'note\tbigmsg\t%s\n' "$BIG_SIZE" >> "$WORKDIR/results.tsv"
    clear_mailboxes
    dir=$(mailbox_dirs | head -n1)
    roots=$(server_roots)
    retr_roots=$roots
    if [ "$PHASE" = peers ]; then
        retr_roots=$(cat "$DV/run/master.pid")
        rm -rf "$DV/mail/$user"
    fi
    sync
    if ! out=$(timeout $CASE_TIMEOUT "$BIGMSG" send --port 25 --size $BIG_SIZE \
            --to "$user@$DOMAIN" --pids "$roots" --dir "$dir" --suffix "$(mailbox_suffix)" \
            --timeout-ms $DELIVERY_TIMEOUT_MS); then
        log "  bigmsg: the message did not arrive"
        clear_mailboxes
        return 0
    fi
    log "  $out"
    record bigmsg.intake.mbps "$(field intake_mb_per_s "$out")"
    record bigmsg.delivery.s "$(field delivery_s "$out")"
    record bigmsg.intake.rss "$(awk -v k="$(field send_rss_growth_kb "$out")" \
        'BEGIN { printf "%.1f", k / 1024 }')"
    if [ "$PHASE" = peers ]; then
        local m="$DV/mail/$user/Maildir"
        mkdir -p "$m/cur" "$m/tmp" "$m/new"
        ln "$dir"/* "$m/new/"
        chown -R nobody:nogroup "$DV/mail/$user"
    fi
    if out=$(timeout $CASE_TIMEOUT "$BIGMSG" retr --port 110 --size $BIG_SIZE \
            --to "$user@$DOMAIN" --user $user --password $PASSWORD --pids "$retr_roots" \
            --timeout-ms $DELIVERY_TIMEOUT_MS); then
        log "  $out"
        record bigmsg.retr.mbps "$(field retr_mb_per_s "$out")"
        record bigmsg.retr.rss "$(awk -v k="$(field retr_rss_growth_kb "$out")" \
            'BEGIN { printf "%.1f", k / 1024 }')"
    else
        log "  bigmsg: RETR failed"
    fi
    clear_mailboxes
    [ "$PHASE" = peers ] && rm -rf "$DV/mail/$user"
    return 0
}

wanted() { case ",$CASES," in *",$1,"*) return 0 ;; esac; return 1; }
tls_wanted() { wanted tlssmtp || wanted pop3s || wanted tlsidle || wanted submission; }

run_cases() {
    local sessions mode n
    for RUN in $(seq 1 "$RUNS"); do
        if wanted smtp; then
            for mode in ${MODES//,/ }; do
                for sessions in ${SESSIONS//,/ }; do
                    log " smtp intake: $sessions sessions, $mode"
                    smtp_case "$sessions" "$mode"
                done
            done
        fi
        if wanted e2e; then
            log " end to end"
            e2e_case
        fi
        if wanted accept; then
            log " accept"
            accept_case smtp 25
            accept_case pop3 110
        fi
        if wanted pop3; then
            log " pop3"
            pop3_cases
        fi
        if wanted idle; then
            for n in $IDLE_COUNTS; do
                log " idle $n"
                idle_case "$n"
            done
        fi
        if wanted tlssmtp; then
            for sessions in ${TLS_SESSIONS//,/ }; do
                log " smtp intake with STARTTLS: $sessions sessions"
                tls_smtp_case "$sessions"
            done
        fi
        if wanted pop3s; then
            log " pop3s"
            pop3s_cases
        fi
        if wanted submission; then
            for sessions in ${TLS_SESSIONS//,/ }; do
                log " submission with STARTTLS and AUTH: $sessions sessions"
                submission_case "$sessions"
            done
        fi
        if wanted tlsidle; then
            for n in $IDLE_COUNTS; do
                log " idle after STARTTLS $n"
                idle_case "$n" tls
            done
        fi
        if wanted relay; then
            log " relay to smtp-sink"
            relay_case
        fi
        if wanted deferred; then
            log " end to end while $DEFERRED_MESSAGES messages wait deferred"
            deferred_case
        fi
        if wanted dkim; then
            log " dkim signing"
            dkim_case
        fi
        if wanted pop3growth; then
            log " pop3 login + STAT on mailboxes of ${GROW_SIZES// / and } messages"
            pop3growth_case
        fi
        if wanted restart; then
            log " restart with $RESTART_MESSAGES messages waiting"
            restart_case
        fi
        if wanted bigmsg; then
            log " one big message in and out"
            bigmsg_case
        fi
        clear_mailboxes
    done
}

# --- the peers: Postfix and Dovecot -------------------------------------------

PF=; DV=
peers_setup() {
    PF="$SERVERS/postfix"
    DV="$SERVERS/dovecot"
    mkdir -p "$PF/etc" "$PF/queue" "$PF/data" "$PF/mail" "$DV/run" "$DV/mail" "$DV/state"
    chown postfix "$PF/data"
    chown nobody:nogroup "$PF/mail" "$DV/mail"
    local u
    : > "$PF/etc/vmailbox"
    for u in $(seq 1 $SMTP_USERS); do
        echo "user$u@$DOMAIN user$u/Maildir/" >> "$PF/etc/vmailbox"
        install -d -o nobody -g nogroup -m 0700 "$PF/mail/user$u" "$PF/mail/user$u/Maildir" \
            "$PF/mail/user$u/Maildir/new" "$PF/mail/user$u/Maildir/cur" \
            "$PF/mail/user$u/Maildir/tmp"
    done
    cat > "$PF/etc/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $PF/queue
data_directory = $PF/data
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.example.net
mydomain = example.net
myorigin = \$myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
alias_maps =
alias_database =
local_recipient_maps =
biff = no
virtual_mailbox_domains = $DOMAIN
virtual_mailbox_base = $PF/mail
virtual_mailbox_maps = texthash:$PF/etc/vmailbox
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
maillog_file = $PF/maillog
transport_maps = texthash:$PF/etc/transport
EOF
    if wanted bigmsg; then
        # The big message fits (smtpd wants 1.5 times the limit free).
        cat >> "$PF/etc/main.cf" <<EOF
message_size_limit = $((BIG_SIZE + 10000000))
virtual_mailbox_limit = 0
EOF
    fi
    : > "$PF/etc/transport"
    local d
    for d in $RELAY_DOMAINS; do echo "$d smtp:[$SINK_ADDRESS]:25" >> "$PF/etc/transport"; done
    echo "$DEFER_DOMAIN smtp:[$DEFER_ADDRESS]:25" >> "$PF/etc/transport"
    if tls_wanted; then
        cat >> "$PF/etc/main.cf" <<EOF
smtpd_tls_cert_file = $WORKDIR/tls/cert.pem
smtpd_tls_key_file = $WORKDIR/tls/key.pem
smtpd_tls_security_level = may
EOF
    fi
    # The shipped services, run outside a chroot (the queue directory is not
    # set up as one); smtpd may run one process per idle connection.
    awk -v smtpd=$(( ${IDLE_COUNTS##* } + 100 )) '
        /^[a-z]/ && NF >= 8 {
            $5 = "n"
            if ($1 == "smtp" && $2 == "inet") $7 = smtpd
            print; next
        }
        { print }' /etc/postfix/master.cf > "$PF/etc/master.cf"
    if wanted submission; then
        # The shipped master.cf's submission entry, uncommented: TLS
        # required, SASL through Dovecot, only logged-in users, each as
        # itself.
        : > "$PF/etc/senders"
        for u in $(seq 1 $SMTP_USERS); do
            echo "user$u@$DOMAIN user$u" >> "$PF/etc/senders"
        done
        cat >> "$PF/etc/master.cf" <<EOF
587       inet  n       -       n       -       -       smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_sasl_type=dovecot
  -o smtpd_sasl_path=private/auth
  -o smtpd_tls_auth_only=yes
  -o smtpd_sender_login_maps=texthash:$PF/etc/senders
  -o smtpd_sender_restrictions=reject_sender_login_mismatch
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
EOF
    fi
    postfix -c "$PF/etc" check 2>&1 | grep -v 'not owned by' >&2 || true
    postfix -c "$PF/etc" start >&2 || die "postfix did not start (see $PF/maillog)"
    printf 'note\tpostfix\t%s\n' "$(dpkg-query -W -f '${Version}' postfix)" >> "$WORKDIR/results.tsv"

    # Dovecot: POP3 only, users from a passwd-file with plaintext passwords
    # (the same check as Harbor's pam_matrix), mail in maildirs owned by nobody.
    : > "$DV/passwd"
    for u in $(seq 1 $POP_USERS); do
        echo "pop$u:{PLAIN}$PASSWORD::::::" >> "$DV/passwd"
    done
    if wanted pop3growth; then
        for u in $GROW_SIZES; do echo "grow$u:{PLAIN}$PASSWORD::::::" >> "$DV/passwd"; done
    fi
    if wanted submission || wanted bigmsg; then
        # The submission users, for Postfix's SASL through Dovecot's auth,
        # and user1 for the big message's RETR.
        for u in $(seq 1 $SMTP_USERS); do
            echo "user$u:{PLAIN}$PASSWORD::::::" >> "$DV/passwd"
        done
    fi
    chown dovecot:dovecot "$DV/passwd"   # read by the auth process, which runs as dovecot
    chmod 600 "$DV/passwd"
    cat > "$DV/dovecot.conf" <<EOF
protocols = pop3
listen = 127.0.0.1
base_dir = $DV/run
state_dir = $DV/state
instance_name = harbor-bench
log_path = $DV/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = dovecot
default_login_user = dovenull
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN $DV/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$DV/mail/%u
}
EOF
    if tls_wanted; then
        # The shipped pop3s listener (995) with the run's certificate.
        cat >> "$DV/dovecot.conf" <<EOF
ssl = yes
ssl_cert = <$WORKDIR/tls/cert.pem
ssl_key = <$WORKDIR/tls/key.pem
EOF
        sed -i '/^ssl = no$/d' "$DV/dovecot.conf"
    fi
    if wanted submission; then
        cat >> "$DV/dovecot.conf" <<EOF
service auth {
  unix_listener $PF/queue/private/auth {
    mode = 0660
    user = postfix
    group = postfix
  }
}
EOF
    fi
    fill_pop_mailboxes maildir
    if wanted pop3growth; then fill_growth_mailboxes maildir; fi
    chown -R nobody:nogroup "$DV/mail"
    dovecot -c "$DV/dovecot.conf" || die "dovecot did not start (see $DV/dovecot.log)"
    printf 'note\tdovecot\t%s\n' "$(dovecot --version | cut -d' ' -f1)" >> "$WORKDIR/results.tsv"
    wait_listening 25 && wait_listening 110 || die "the peers do not listen on 25 and 110"
    if tls_wanted && ! wait_listening 995; then die "dovecot does not listen on 995"; fi
    if wanted submission && ! wait_listening 587; then die "postfix does not listen on 587"; fi
}

peers_stop() {
    [ -n "$PF" ] && postfix -c "$PF/etc" stop >/dev/null 2>&1 || true
    [ -n "$DV" ] && dovecot -c "$DV/dovecot.conf" stop >/dev/null 2>&1 || true
    # Both masters wait for their children; give them a moment, then insist.
    local i
    for i in $(seq 1 50); do
        [ -z "$(peers_roots)" ] && return 0
        sleep 0.1
    done
    local pid
    for pid in $(server_pids $(peers_roots)); do kill -9 "$pid" 2>/dev/null || true; done
}

postfix_master() {
    local pid
    pid=$(cat "$PF/queue/pid/master.pid" 2>/dev/null || true)
    pid=${pid// /}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
    return 0
}

peers_roots() {
    local pid
    for pid in $(cat "$PF/queue/pid/master.pid" 2>/dev/null) \
               $(cat "$DV/run/master.pid" 2>/dev/null); do
        kill -0 "$pid" 2>/dev/null && echo "$pid"
    done
    return 0
}

# --- Harbor ------------------------------------------------------------------

HB=; HB_ENV=()
harbor_setup() {
    HB="$SERVERS/harbor"
    local inst="$HB/inst" etc="$HB/etc"
    mkdir -p "$inst" "$HB/system" "$etc" "$HB/pam.d"
    cp "${HARBOR_PROGRAM:-$BUILD_DIR/harbor}" "$inst/harbor"
    # user=root unless --split: the figures stay comparable with the
    # earlier runs.
    local account=root
    [ "$SPLIT" = 1 ] && account=harbor
    # Every load comes from 127.0.0.1: the caps on connections are raised to
    # the idle case's count, as Postfix exempts mynetworks from its own and
    # runs as many smtpd as that case holds.
    cat > "$inst/config.ini" <<EOF
[config]
domainname=$DOMAIN
LastMsgID=1
user=$account
smtpport=25
pop3port=110
maxconnections=$(( ${IDLE_COUNTS##* } + 100 ))
maxconnectionsperip=$(( ${IDLE_COUNTS##* } + 100 ))
EOF
    if wanted bigmsg; then
        echo "maxmessagesize=$((BIG_SIZE + 10000000))" >> "$inst/config.ini"
    fi
    if tls_wanted; then
        cat >> "$inst/config.ini" <<EOF
pop3sport=995
submissionport=587
smtpsport=0

[tls]
certificate=$WORKDIR/tls/cert.pem
key=$WORKDIR/tls/key.pem
EOF
    fi
    # Accounts as the e2e harness makes them: nss_wrapper and pam_matrix.
    {
        echo "root:x:0:0:root:/root:/bin/sh"
        echo "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"
    } > "$etc/passwd"
    printf 'root:x:0:\nusers:x:100:\nnogroup:x:65534:\n' > "$etc/group"
    if [ "$SPLIT" = 1 ]; then
        # An id no host account has; -install hands it the tree, which it
        # must be able to reach.
        echo "harbor:x:61000:61000:Harbor:/nonexistent:/usr/sbin/nologin" >> "$etc/passwd"
        echo "harbor:x:61000:" >> "$etc/group"
        chmod 0711 "$WORKDIR" "$SERVERS"
    fi
    : > "$etc/passdb"
    local uid=1000 name
    local grow=
    if wanted pop3growth; then grow=$(for u in $GROW_SIZES; do echo "grow$u"; done); fi
    for name in $(seq -f 'user%g' 1 $SMTP_USERS) $(seq -f 'pop%g' 1 $POP_USERS) $grow; do
        echo "$name:x:$uid:100:$name:/home/$name:/bin/sh" >> "$etc/passwd"
        echo "$name:$PASSWORD:harbor" >> "$etc/passdb"
        uid=$((uid + 1))
    done
    local module="$LIB/pam_wrapper/pam_matrix.so passdb=$etc/passdb"
    printf 'auth required %s\naccount required %s\n' "$module" "$module" > "$HB/pam.d/harbor"
    # The relay cases' name server (bench_dns.py); nothing answers elsewhere.
    echo "nameserver $BENCH_DNS" > "$etc/resolv.conf"
    HB_ENV=(HARBOR_SYSTEM_DIR="$HB/system" HARBOR_RESOLV_CONF="$etc/resolv.conf"
            LD_PRELOAD="$LIB/libpam_wrapper.so $LIB/libnss_wrapper.so"
            NSS_WRAPPER_PASSWD="$etc/passwd" NSS_WRAPPER_GROUP="$etc/group"
            PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$HB/pam.d")
    fill_pop_mailboxes harbor
    if wanted pop3growth; then fill_growth_mailboxes harbor; fi
    local u
    for u in $(seq 1 $SMTP_USERS); do
        install -d -m 0700 "$inst/user$u" "$inst/user$u/MAILBOX"
    done
    harbor_command -install
    harbor_command -start
    local i
    for i in $(seq 1 300); do
        [ "$(harbor_state)" = 4 ] && break
        sleep 0.1
    done
    [ "$(harbor_state)" = 4 ] || die "harbor did not report running"
    wait_listening 25 && wait_listening 110 || die "harbor does not listen on 25 and 110"
    if tls_wanted && ! wait_listening 995; then die "harbor does not listen on 995"; fi
    if wanted submission && ! wait_listening 587; then die "harbor does not listen on 587"; fi
    printf 'note\tharbor\t%s\n' "$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')" \
        >> "$WORKDIR/results.tsv"
}

harbor_command() {
    (cd "$HB/inst" && env "${HB_ENV[@]}" ./harbor "$1" < /dev/null) >&2 || \
        die "harbor $1 failed"
}

harbor_running() { [ "$(harbor_state)" = 4 ]; }

harbor_state() {
    sed -n 's/^state=//p' "$HB/system/services/Harbor/status" 2>/dev/null || true
}

harbor_pid() {
    local pid
    pid=$(sed -n 's/^pid=//p' "$HB/system/services/Harbor/status" 2>/dev/null || true)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
    return 0
}

harbor_stop() {
    [ -n "$HB" ] || return 0
    if [ -n "$(harbor_pid)" ]; then
        (cd "$HB/inst" && env "${HB_ENV[@]}" timeout 60 ./harbor -stop < /dev/null) \
            >/dev/null 2>&1 || true
    fi
    local i pid
    for i in $(seq 1 100); do
        [ -z "$(harbor_processes)" ] && break
        sleep 0.1
    done
    for pid in $(harbor_processes); do kill -9 "$pid" 2>/dev/null || true; done
    # pam_wrapper leaves /tmp/pam.* behind for processes that were killed.
    local dir
    for dir in /tmp/pam.*; do
        [ -f "$dir/pid" ] || continue
        pid=$(cat "$dir/pid" 2>/dev/null || true)
        [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && rm -rf "$dir"
    done
    return 0
}

# Every process running the installed executable.
harbor_processes() {
    local p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null || true)
        [ "$exe" = "$HB/inst/harbor" ] && echo "${p#/proc/}"
    done
    return 0
}

# --- both sides ---------------------------------------------------------------

# The POP3 users' mailboxes: 4 KB and 1 MB messages, written straight into
# the layout each server reads.
fill_pop_mailboxes() {  # harbor|maildir
    local u dir
    for u in $(seq 1 $POP_USERS); do
        if [ "$1" = harbor ]; then
            dir="$HB/inst/pop$u/MAILBOX"
            install -d -m 0700 "$HB/inst/pop$u"
        else
            dir="$DV/mail/pop$u/Maildir/cur"
            mkdir -p "$DV/mail/pop$u/Maildir/new" "$DV/mail/pop$u/Maildir/tmp"
        fi
        "$PROBE" fill --format "$1" --dir "$dir" --first 1 --count $POP_SMALL --size 4096 \
            --to "pop$u@$DOMAIN"
        "$PROBE" fill --format "$1" --dir "$dir" --first $((POP_SMALL + 1)) \
            --count $POP_LARGE --size 1048576 --to "pop$u@$DOMAIN"
    done
    sync
}

# The growth case's mailboxes: GROW_SIZES messages of 2 KB, one user each.
fill_growth_mailboxes() {  # harbor|maildir
    local n dir
    for n in $GROW_SIZES; do
        if [ "$1" = harbor ]; then
            dir="$HB/inst/grow$n/MAILBOX"
            install -d -m 0700 "$HB/inst/grow$n"
        else
            dir="$DV/mail/grow$n/Maildir/cur"
            mkdir -p "$DV/mail/grow$n/Maildir/new" "$DV/mail/grow$n/Maildir/tmp"
        fi
        "$PROBE" fill --format "$1" --dir "$dir" --first 1 --count "$n" --size 2048 \
            --to "grow$n@$DOMAIN"
    done
    printf 'note\tpop3growth\t%s\n' "$GROW_SIZES" >> "$WORKDIR/results.tsv"
    sync
}

wait_listening() {  # port
    local i
    for i in $(seq 1 100); do
        ss -Hltn "sport = :$1" | grep -q LISTEN && return 0
        sleep 0.1
    done
    return 1
}

phase() {
    [ -n "$WORKDIR" ] || die "--phase needs --workdir"
    ip link set lo up
    # Raise the hard limit where allowed; a container may cap it.
    ulimit -Hn $OPEN_FILES 2>/dev/null || true
    ulimit -Sn "$(ulimit -Hn)"
    local need=$(( ${IDLE_COUNTS##* } * 2 + 1000 ))
    [ "$(ulimit -Sn)" = unlimited ] || [ "$(ulimit -Sn)" -ge $need ] || \
        die "the open-file limit $(ulimit -Sn) is below $need"
    SERVERS=$WORKDIR
    if [ "$FS" = ext4 ]; then
        # In this phase's own mount namespace: gone with it, loop device and all.
        mount --make-rprivate /
        SERVERS="$WORKDIR/ext4"
        mkdir -p "$SERVERS"
        mount -o loop "$WORKDIR/ext4.img" "$SERVERS" || die "cannot mount the ext4 image"
        chmod 755 "$SERVERS"
    fi
    case "$PHASE" in
        sink)
            # No server: smtp-sink takes every message and stores nothing.
            smtp-sink -u nobody 127.0.0.1:25 1000 > /dev/null 2>&1 &
            local sink=$!
            trap "kill $sink 2>/dev/null || true" EXIT
            wait_listening 25 || die "smtp-sink does not listen on 25"
            mailbox_dirs() { :; }
            local mode sessions
            for RUN in $(seq 1 "$RUNS"); do
                for mode in ${MODES//,/ }; do
                    for sessions in ${SESSIONS//,/ }; do
                        log " smtp-sink: $sessions sessions, $mode"
                        smtp_case "$sessions" "$mode"
                    done
                done
            done
            return 0
            ;;
        peers)
            trap 'peers_stop; sinks_stop' EXIT
            if relay_wanted; then sinks_start; fi
            peers_setup
            deferred_count() { find "$PF/queue/deferred" -type f 2>/dev/null | wc -l; }
            purge_deferred() { postsuper -c "$PF/etc" -d ALL deferred >/dev/null 2>&1 || true; }
            server_roots() { postfix_master; }
            mailbox_dirs() { local u; for u in $(seq 1 $SMTP_USERS); do
                echo "$PF/mail/user$u/Maildir/new"; done; }
            mailbox_suffix() { echo ""; }
            ;;
        harbor)
            trap 'harbor_stop; sinks_stop' EXIT
            if relay_wanted; then sinks_start; fi
            harbor_setup
            deferred_count() { ls "$HB/inst/Mail/incoming" 2>/dev/null | grep -c '\.RTY$' || true; }
            # Harbor has no purge command: stopped, its spool emptied, started.
            purge_deferred() {
                harbor_stop
                find "$HB/inst/Mail/incoming" -maxdepth 1 -type f -delete
                harbor_command -start
                wait_until 30 harbor_running || die "harbor did not come back"
                wait_listening 25 || die "harbor does not listen on 25"
            }
            server_roots() { harbor_pid; }
            mailbox_dirs() { local u; for u in $(seq 1 $SMTP_USERS); do
                echo "$HB/inst/user$u/MAILBOX"; done; }
            mailbox_suffix() { echo ".msg"; }
            ;;
        *) die "unknown phase $PHASE" ;;
    esac
    run_cases
}

if [ -n "$PHASE" ]; then
    phase
else
    outer
fi
