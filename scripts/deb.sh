#!/usr/bin/env bash
# Builds the Debian package: build-deb/harbor_<version>_<arch>.deb.
#
#   bash scripts/deb.sh                      set-up, release build, package
#   bash scripts/deb.sh --binary PATH --man DIR [--version V] [--out DIR]
#                                            package a program already built
#                                            (the tests package their own)
#
# The package: the program as /var/lib/harbor/harbor (everything Harbor
# keeps lies beside it) with /usr/sbin/harbor a link to it, the systemd
# unit, the man pages, a default config.ini in /usr/share/harbor that
# postinst copies once, and maintainer scripts that never delete mail.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary=""
mandir=""
version="$(cat "$root/packaging/VERSION")"
out="$root/build-deb"
while [[ $# -gt 0 ]]; do
    case "$1" in
        --binary) binary="$2"; shift 2 ;;
        --man) mandir="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        *) echo "deb.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [[ -z "$binary" ]]; then
    bash "$root/scripts/setup.sh"
    cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C "$out/build" harbor man
    binary="$out/build/harbor"
    mandir="$out/build/man"
elif [[ -z "$mandir" ]]; then
    mandir="$out/man"
    python3 "$root/scripts/manpages.py" "$mandir"
fi

arch="$(dpkg --print-architecture)"
stage="$out/stage/harbor_${version}_${arch}"
rm -rf "$stage"
install -d "$stage/DEBIAN" "$stage/var/lib/harbor" "$stage/usr/sbin" \
    "$stage/lib/systemd/system" "$stage/usr/share/man/man8" "$stage/usr/share/man/man5" \
    "$stage/usr/share/harbor" "$stage/usr/share/doc/harbor"

# The debugging symbols stay in the build; a sanitized program keeps its own.
install -m 0755 "$binary" "$stage/var/lib/harbor/harbor"
strip --strip-unneeded "$stage/var/lib/harbor/harbor"
ln -s ../../var/lib/harbor/harbor "$stage/usr/sbin/harbor"
install -m 0644 "$root/packaging/harbor.service" "$stage/lib/systemd/system/harbor.service"
gzip -9n <"$mandir/harbor.8" >"$stage/usr/share/man/man8/harbor.8.gz"
gzip -9n <"$mandir/harbor.ini.5" >"$stage/usr/share/man/man5/harbor.ini.5.gz"
install -m 0644 "$root/packaging/config.ini" "$stage/usr/share/harbor/config.ini"
gzip -9n <"$root/README.md" >"$stage/usr/share/doc/harbor/README.md.gz"
chmod 0644 "$stage"/usr/share/man/man*/*.gz "$stage/usr/share/doc/harbor/README.md.gz"

# The libraries the program links, as Debian's own tool names them.
shlibs="$out/stage/shlibs"
rm -rf "$shlibs"
mkdir -p "$shlibs/debian"
printf 'Source: harbor\n\nPackage: harbor\nArchitecture: any\n' >"$shlibs/debian/control"
depends="$(cd "$shlibs" && dpkg-shlibdeps -O "$stage/var/lib/harbor/harbor" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')"
if [[ -z "$depends" ]]; then
    echo "deb.sh: dpkg-shlibdeps found no dependencies" >&2
    exit 1
fi

size="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@SIZE@/$size/" "$root/packaging/deb/control.in" >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
    install -m 0755 "$root/packaging/deb/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)

deb="$out/harbor_${version}_${arch}.deb"
dpkg-deb --build --root-owner-group "$stage" "$deb" >/dev/null
echo "$deb"
