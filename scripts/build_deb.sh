#!/bin/sh
# Builds the Debian package of the Linux agent from a staging tree in the
# build folder: build_deb.sh <qz-agent> <out folder>, with qz-manager taken
# from beside qz-agent. The unit in the package
# is the one the agent's own /install switch writes (run under a scratch root
# with a systemctl that does nothing), so the two can't drift.
set -eu
agent=$1
manager=$(dirname "$agent")/qz-manager
[ -x "$manager" ] || { echo "build_deb: no qz-manager beside $agent" >&2; exit 1; }
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
pkg=tallisto-client
unit=TallistoClient.service
version=${QZ_DEB_VERSION:-0.1.0}
arch=$(dpkg --print-architecture)

rm -rf "$out/stage" "$out/unitgen"
mkdir -p "$out/stage/DEBIAN" "$out/stage/usr/sbin" "$out/stage/usr/share/man/man8" "$out/stage/lib/systemd/system" "$out/stage/usr/share/doc/$pkg"

# The unit, as the install switch writes it for the installed program's path.
gen=$out/unitgen
# The agent ignores a QZ_ROOT that isn't absolute and would write the real system's unit.
case $gen in /*) ;; *) echo "build_deb: $gen is not absolute" >&2; exit 1 ;; esac
mkdir -p "$gen/usr/sbin" "$gen/usr/bin" "$gen/etc/systemd/system"
cp "$agent" "$gen/usr/sbin/qz-agent"
printf '#!/bin/sh\nexit 0\n' >"$gen/usr/bin/systemctl"
chmod 0755 "$gen/usr/bin/systemctl"
QZ_ROOT=$gen "$gen/usr/sbin/qz-agent" /install /silent </dev/null >"$gen/install.log" 2>&1 || {
  cat "$gen/install.log" >&2
  echo "build_deb: the install switch failed" >&2
  exit 1
}
# The program's path is the scratch root's; the package installs it at /usr/sbin.
sed "s#^ExecStart=\"$gen/usr/sbin/qz-agent\"#ExecStart=/usr/sbin/qz-agent#" \
  "$gen/etc/systemd/system/$unit" >"$out/stage/lib/systemd/system/$unit"
grep -qx 'ExecStart=/usr/sbin/qz-agent' "$out/stage/lib/systemd/system/$unit" || {
  echo "build_deb: unexpected ExecStart in the written unit" >&2
  exit 1
}
rm -rf "$gen"

for program in "$agent" "$manager"; do
  name=$(basename "$program")
  install -m 0755 "$program" "$out/stage/usr/sbin/$name"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$out/stage/usr/sbin/$name"
done
chmod 0644 "$out/stage/lib/systemd/system/$unit"

for page in qz-agent qz-manager; do
  gzip -9n <"$here/../installer/linux/$page.8" >"$out/stage/usr/share/man/man8/$page.8.gz"
  chmod 0644 "$out/stage/usr/share/man/man8/$page.8.gz"
done

cat >"$out/stage/usr/share/doc/$pkg/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $pkg

Files: *
Copyright: 2026 Tallisto
License: proprietary
 All rights reserved.
EOF
printf '%s (%s) unstable; urgency=medium\n\n  * Built by the test command.\n\n -- Tallisto <packages@tallisto.invalid>  %s\n' \
  "$pkg" "$version" "Mon, 14 Dec 2026 00:00:00 +0000" | gzip -9n >"$out/stage/usr/share/doc/$pkg/changelog.gz"
chmod 0644 "$out/stage/usr/share/doc/$pkg/copyright" "$out/stage/usr/share/doc/$pkg/changelog.gz"

# Depends: the packages that hold the libraries the program loads.
depends=$(ldd "$out/stage/usr/sbin/qz-agent" "$out/stage/usr/sbin/qz-manager" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
  real=$(readlink -f "$lib")
  dpkg -S "$lib" 2>/dev/null || dpkg -S "$real" 2>/dev/null || dpkg -S "/usr$real" 2>/dev/null || true
done | sed 's/:.*//' | sort -u | paste -sd, - | sed 's/,/, /g')

for s in postinst prerm postrm; do
  install -m 0755 "$here/../installer/linux/$s" "$out/stage/DEBIAN/$s"
done
size=$(du -sk --exclude=DEBIAN "$out/stage" | cut -f1)
cat >"$out/stage/DEBIAN/control" <<EOF
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: Tallisto <packages@tallisto.invalid>
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: Tallisto lab workstation agent
 The service that lets a Tallisto server manage this workstation: its
 registration, heartbeats, metering, inventory and remote commands, run
 as a systemd unit.
EOF
mkdir -p "$out/stage/usr/share/lintian/overrides"
install -m 0644 "$here/../installer/linux/lintian-overrides" "$out/stage/usr/share/lintian/overrides/$pkg"
(cd "$out/stage" && find . -path ./DEBIAN -prune -o -type f -print | sed "s#^\./##" | LC_ALL=C sort | xargs md5sum) >"$out/stage/DEBIAN/md5sums"
chmod 0644 "$out/stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$out/stage" "$out/${pkg}_${version}_${arch}.deb" >/dev/null
echo "$out/${pkg}_${version}_${arch}.deb"
