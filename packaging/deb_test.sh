#!/usr/bin/env bash
# Installs the Debian package into this machine, runs the installed programs on the example it ships, and
# purges it: nothing of it may be left, neither its files nor what its scripts take away (the recorders'
# journals, the links of enabled recorder instances).
# Usage: packaging/deb_test.sh out/packages/quillon_<version>_amd64.deb. Needs root; refuses to run where a
# quillon package is installed already, which it would replace.
set -uo pipefail
deb=$(realpath "$1")
version=$(dpkg-deb -f "$deb" Version)
source "$(dirname "$0")/../scripts/checks.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "packaging/deb_test.sh installs a package: run it as root" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' quillon 2>/dev/null | grep -q "installed"; then
  echo "a quillon package is installed on this machine already; not replacing it" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'dpkg --purge quillon >/dev/null 2>&1; rm -rf "$work"' EXIT
# What lies where the package puts files or its scripts remove them, before it is installed.
snapshot() {
  find /usr/bin /usr/lib/systemd /usr/share/doc /etc/systemd /var/lib -path /var/lib/dpkg -prune -o \
       -path /var/lib/apt -prune -o -print 2>/dev/null | sort
}
snapshot > "$work/before"
# The package's files (folders end with a slash and are left out: /usr/bin stays).
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' > "$work/contents"

check "dpkg installs the package with its declared dependencies met" dpkg -i "$deb"
check "quillon is installed in /usr/bin and tells its version" \
  test "$(/usr/bin/quillon --version)" = "quillon $version"
check "quillon-recorder is installed in /usr/bin and tells its version" \
  test "$(/usr/bin/quillon-recorder --version)" = "quillon-recorder $version"
check "the recorder's unit runs the installed program" \
  grep -qx 'ExecStart=/usr/bin/quillon-recorder --mount %f' /usr/lib/systemd/system/quillon-recorder@.service
if command -v systemd-analyze >/dev/null; then
  check "systemd accepts the installed unit" \
    bash -c 'cd / && out=$(systemd-analyze verify --man=no quillon-recorder@srv.service 2>&1) && [ -z "$out" ] || { echo "$out"; false; }'
fi

# The example, as the README tells an administrator to run it: a copy of the shipped folder.
cp -r /usr/share/doc/quillon/examples "$work/"
(cd "$work" && /usr/bin/quillon examples/standalone.yaml > "$work/run1.txt" 2>&1)
check "the installed quillon scans the example tree (exit 0)" test $? -eq 0
first=$(ls "$work"/out/example/results_* 2>/dev/null | head -n 1)
check "the first scan reports every entry but the excluded ones as added" \
  test "$(grep -c '^ChangeType: Added' "$first" 2>/dev/null)" = 14 -a "$(grep -c 'Temp\|\.tmp' "$first")" = 0
check "the log's first record names the version" \
  grep -q "quillon=\"Starting quillon\" Version=$version Mode=standalone" "$work/out/example/quillon.log"
sleep 1
(cd "$work" && /usr/bin/quillon examples/standalone.yaml > "$work/run2.txt" 2>&1)
second=$(ls -t "$work"/out/example/results_* | head -n 1)
check "a second scan reports only the root" \
  test "$(cat "$second")" = "$(grep 'Path: examples/tree$' "$first")" -a "$second" != "$first"

# What a running recorder service leaves: its journal folder (systemd's StateDirectory) and an enabled instance.
mkdir -p /var/lib/quillon/journal/srv && touch /var/lib/quillon/journal/srv/state
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /usr/lib/systemd/system/quillon-recorder@.service \
  /etc/systemd/system/multi-user.target.wants/quillon-recorder@srv.service

check "dpkg purges the package" dpkg --purge quillon
check "the package is no longer known to dpkg" bash -c '! dpkg-query -W quillon >/dev/null 2>&1'
left=()
while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  grep -qx "$f" "$work/before" || left+=("$f")
done < "$work/contents"
check "none of the package's files is left (${left[*]:-})" test ${#left[@]} -eq 0
snapshot > "$work/after"
check "purging left nothing behind and took nothing else away" diff "$work/before" "$work/after"

finish "Debian package"
