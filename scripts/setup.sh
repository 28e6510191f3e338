#!/usr/bin/env bash
# Installs the Debian packages Harbor needs to build and test (listed in
# scripts/packages.txt). As root, the missing ones are installed with
# apt-get; otherwise the missing ones are named and the script fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/packages.txt"

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "setup.sh: dpkg-query not found; Harbor's set-up expects Debian." >&2
    exit 1
fi

packages=()
while read -r line; do
    line="${line%%#*}"
    for word in $line; do
        packages+=("$word")
    done
done <"$list"

missing=()
for package in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)"
    if [[ "$status" != ii* ]]; then
        missing+=("$package")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    echo "setup.sh: all ${#packages[@]} packages are installed."
    exit 0
fi

if [[ "$(id -u)" -ne 0 ]]; then
    echo "setup.sh: these Debian packages are missing:" >&2
    printf '  %s\n' "${missing[@]}" >&2
    echo "Install them as root: sudo bash scripts/setup.sh" >&2
    echo "  (or: sudo apt-get install ${missing[*]})" >&2
    exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Postfix, a test peer, asks for a site type: "No configuration" leaves the
# host's mail set-up alone (the tests run instances of their own).
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
# Postfix, Dovecot and fail2ban are test peers and tools, not services for
# this host: a policy that forbids starting services keeps their packages
# from starting them (and from taking ports the demo listens on).
policy=/usr/sbin/policy-rc.d
if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
