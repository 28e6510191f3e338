#!/usr/bin/env bash
# Sets up, builds and starts Harbor on a demo instance in demo/ (beside this
# repository's sources, ignored by git), with a demo account "demo" whose
# password is "demo", and a service account "harbor" that the service runs
# as once its ports are open. Both exist only for the demo's own processes
# (nss_wrapper and pam_wrapper): the host's accounts are not touched.
#
#   bash scripts/demo.sh        (as root)
#
# Ports 25 and 110 are used when they are free (and we are root), else 2525
# and 1110; POP3 with TLS on 995, else 1995; submission on 587 and 465, else
# 1587 and 1465. TLS runs on a throwaway
# self-signed certificate made here (demo/tls/, never committed). demo/harborctl runs the demo's harbor with the demo's
# environment: "demo/harborctl -stop" stops it, "-remove" uninstalls it.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo="$repo/demo"
cd "$repo"

# The service drops from root to the demo's own account "harbor" once its
# ports are open, so that account must reach the demo's tree. Under a
# directory others may not enter (a clone in /root, mode 0700) the demo
# lives in /var/lib/harbor-demo instead, with demo/ a link to it.
reachable() {
    local dir="$1"
    while [[ "$dir" != / ]]; do
        dir="$(dirname "$dir")"
        [[ "$(stat -c %A "$dir")" =~ [xt]$ ]] || return 1
    done
}
if ! reachable "$demo"; then
    place=/var/lib/harbor-demo
    if [[ -d "$demo" && ! -L "$demo" ]]; then
        echo "demo.sh: moving the earlier demo in $demo to $place (its account could not reach it)"
        if [[ -x "$demo/harborctl" ]]; then "$demo/harborctl" -stop >/dev/null 2>&1 || true; fi
        rm -rf "$place"
        mv "$demo" "$place"
    fi
    mkdir -p "$place"
    ln -sfn "$place" "$demo"
    demo="$place"
fi

bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build harbor

library() {
    # The wrapper library of a Debian package, wherever the architecture
    # puts it.
    dpkg -L "$1" | grep -E "/$2\$" | head -n 1
}
nss_wrapper="$(library libnss-wrapper libnss_wrapper.so)"
pam_wrapper="$(library libpam-wrapper libpam_wrapper.so)"
pam_matrix="$(library libpam-wrapper pam_matrix.so)"

# A demo already running is stopped first: its executable is replaced.
if [[ -x "$demo/harborctl" && -f "$demo/system/services/Harbor/status" ]]; then
    "$demo/harborctl" -stop >/dev/null || true
    for _ in $(seq 1 150); do
        pid="$(sed -n 's/^pid=//p' "$demo/system/services/Harbor/status" 2>/dev/null || true)"
        if [[ -z "$pid" ]] || ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
fi

mkdir -p "$demo/etc/pam.d" "$demo/system"
install -m 0755 build/harbor "$demo/harbor"

port_free() {
    [[ "$(id -u)" -eq 0 ]] && [[ -z "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]]
}
smtp_port=25
pop3_port=110
pop3s_port=995
submission_port=587
smtps_port=465
port_free 25 || smtp_port=2525
port_free 110 || pop3_port=1110
port_free 995 || pop3s_port=1995
port_free 587 || submission_port=1587
port_free 465 || smtps_port=1465

# A certificate of the demo's own, for localhost; its key is the demo's only.
mkdir -p "$demo/tls"
if [[ ! -s "$demo/tls/demo.crt" || ! -s "$demo/tls/demo.key" ]]; then
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -days 90 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$demo/tls/demo.key" -out "$demo/tls/demo.crt" 2>/dev/null)
fi
chmod 0600 "$demo/tls/demo.key"
chmod 0644 "$demo/tls/demo.crt"

if [[ ! -f "$demo/config.ini" ]]; then
    cat >"$demo/config.ini" <<EOF
[config]
domainname=demo.example
user=harbor
smtpport=$smtp_port
pop3port=$pop3_port
pop3sport=$pop3s_port
submissionport=$submission_port
smtpsport=$smtps_port
EOF
else
    # Keep the message counter and any edits; only the ports follow what
    # is free now.
    sed -i -e "s/^smtpport=.*/smtpport=$smtp_port/" -e "s/^pop3port=.*/pop3port=$pop3_port/" \
        -e "s/^pop3sport=.*/pop3sport=$pop3s_port/" \
        -e "s/^submissionport=.*/submissionport=$submission_port/" \
        -e "s/^smtpsport=.*/smtpsport=$smtps_port/" "$demo/config.ini"
    for key in pop3sport=$pop3s_port submissionport=$submission_port smtpsport=$smtps_port \
        user=harbor; do
        grep -q "^${key%%=*}=" "$demo/config.ini" || sed -i "/^\[config\]/a $key" "$demo/config.ini"
    done
fi
if ! grep -q '^\[tls\]' "$demo/config.ini"; then
    printf '\n[tls]\ncertificate=%s\nkey=%s\n' "$demo/tls/demo.crt" "$demo/tls/demo.key" \
        >>"$demo/config.ini"
fi

# The service's account: a uid and gid the host leaves unused, known only
# to the demo's processes.
service_id=61000
while getent passwd "$service_id" >/dev/null || getent group "$service_id" >/dev/null; do
    service_id=$((service_id + 1))
done
cat >"$demo/etc/passwd" <<EOF
root:x:0:0:root:/root:/bin/sh
demo:x:1000:1000:Harbor demo:/nonexistent:/usr/sbin/nologin
harbor:x:$service_id:$service_id:Harbor demo service:/nonexistent:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
EOF
cat >"$demo/etc/group" <<EOF
root:x:0:
demo:x:1000:
harbor:x:$service_id:
nogroup:x:65534:
EOF
echo "demo:demo:harbor" >"$demo/etc/passdb"
cat >"$demo/etc/pam.d/harbor" <<EOF
auth required $pam_matrix passdb=$demo/etc/passdb
account required $pam_matrix passdb=$demo/etc/passdb
EOF

cat >"$demo/harborctl" <<EOF
#!/bin/sh
# The demo's harbor with the demo's service database and account.
export HARBOR_SYSTEM_DIR="$demo/system"
export LD_PRELOAD="$pam_wrapper $nss_wrapper"
export NSS_WRAPPER_PASSWD="$demo/etc/passwd"
export NSS_WRAPPER_GROUP="$demo/etc/group"
export PAM_WRAPPER=1
export PAM_WRAPPER_SERVICE_DIR="$demo/etc/pam.d"
exec "$demo/harbor" "\$@"
EOF
chmod 0755 "$demo/harborctl"
# The account reads the account files after the drop; the passwords only
# the helper, which stays root.
chmod 0755 "$demo/etc" "$demo/etc/pam.d"
chmod 0644 "$demo/etc/passwd" "$demo/etc/group" "$demo/etc/pam.d/harbor"
chmod 0600 "$demo/etc/passdb"

"$demo/harborctl" -install
"$demo/harborctl" -start

note=""
if [[ $smtp_port != 25 || $pop3_port != 110 || $pop3s_port != 995 || $submission_port != 587 ||
      $smtps_port != 465 ]]; then
    note=$'\n  (25, 110, 995, 587 or 465 was taken, or this is not root: hence these ports.)'
fi

cat <<EOF

Harbor runs on the demo instance in $demo
  SMTP on port $smtp_port (STARTTLS), POP3 on port $pop3_port (STLS), POP3 with TLS
  on port $pop3s_port, submission with a login on port $submission_port (STARTTLS) and
  $smtps_port (TLS), local domain demo.example, account "demo" with password
  "demo". The certificate is self-signed ($demo/tls/demo.crt): -k below
  accepts it.$note

Send a message over TLS (STARTTLS):
  printf 'Subject: Hello\r\n\r\nHello from the demo.\r\n' | curl -sS --ssl-reqd -k smtp://127.0.0.1:$smtp_port --mail-from friend@example.net --mail-rcpt demo@demo.example -T -

Send as the demo user, logged in, through submission (STARTTLS, then AUTH):
  printf 'Subject: Submitted\r\n\r\nSent with a login.\r\n' | curl -sS --ssl-reqd -k -u demo:demo smtp://127.0.0.1:$submission_port --mail-from demo@demo.example --mail-rcpt demo@demo.example -T -
  swaks -s 127.0.0.1 -p $smtps_port --tlsc --auth PLAIN -au demo -ap demo -f demo@demo.example -t demo@demo.example

Read it over TLS (list with STLS, then message 1 on the POP3S port):
  curl -sS --ssl-reqd -k pop3://127.0.0.1:$pop3_port/ -u demo:demo
  curl -sS -k pop3s://127.0.0.1:$pop3s_port/1 -u demo:demo

Stop the service (and remove it):
  $demo/harborctl -stop
  $demo/harborctl -remove

Mailboxes: $demo/demo/MAILBOX   Logs: $demo/Mail/*log   Event log: $demo/system/eventlog

The service runs as the demo's account "harbor" (uid $service_id) with no
capabilities; only its password helper, a child process, stays root:
  pid=\$(sed -n 's/^pid=//p' $demo/system/services/Harbor/status)
  ps -o user,pid,ppid,args -p \$pid --ppid \$pid
  grep -E '^(Uid|CapEff)' /proc/\$pid/status
EOF
