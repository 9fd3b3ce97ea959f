#!/usr/bin/env bash
# The Windows zip as an administrator uses it: unpacked into an empty folder of a fresh Wine prefix, its
# programs run from there with nothing else installed: quillon.exe scans with the shipped configuration,
# kestrelhost.exe answers the service manager, and both import only Windows system DLLs.
# Usage: packaging/zip_wine_test.sh out/packages/quillon-<version>-win64.zip
set -uo pipefail
zip=$(realpath "$1")
name=$(basename "$zip" .zip)
version=${name#quillon-}
version=${version%-win64}
source "$(dirname "$0")/../scripts/checks.sh"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; rm -rf "$work"' EXIT
wineboot -i > "$work/boot.txt" 2>&1 < /dev/null
wineserver -w

# Runs a command line in the unpacked folder through cmd; prints its output, then rc=<exit code>.
dir="$WINEPREFIX/drive_c/Program Files/quillon"
win() {
  printf '@echo off\r\ncd /d "C:\\Program Files\\quillon\\%s"\r\n%s\r\necho rc=%%ERRORLEVEL%%\r\n' "$name" "$1" \
    > "$WINEPREFIX/drive_c/run.bat"
  wine cmd /c 'C:\run.bat' > "$work/out.txt" 2>&1 < /dev/null
  tr -d '\r' < "$work/out.txt"
}
rc_of() { sed -n 's/^rc=//p' <<<"$1" | tail -n 1; }

mkdir -p "$dir"
check "the zip unpacks into an empty folder" python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$dir"
listing=$(cd "$dir" && find . -type f | sort | tr '\n' ' ')
check "it holds the two programs, the configuration and the instructions ($listing)" \
  test "$listing" = "./$name/INSTALL.txt ./$name/kestrelhost.exe ./$name/quillon.exe ./$name/standalone.yaml "

system_dlls='^(ADVAPI32|bcrypt|IPHLPAPI|KERNEL32|msvcrt|MSWSOCK|USER32|WS2_32)\.dll$'
for exe in quillon.exe kestrelhost.exe; do
  imports=$(x86_64-w64-mingw32-objdump -p "$dir/$name/$exe" | sed -n 's/.*DLL Name: //p' | tr -d '\r')
  check "$exe imports only Windows system DLLs ($(echo $imports))" \
    bash -c '[ -n "$1" ] && ! grep -Evi "$2" <<<"$1"' _ "$imports" "$system_dlls"
done

out=$(win "quillon.exe --version")
check "quillon.exe tells its version" test "$(head -n 1 <<<"$out")" = "quillon $version"

# The shipped configuration scans C:\Users\Public and keeps its files in C:\ProgramData\quillon.
public="$WINEPREFIX/drive_c/users/Public"
mkdir -p "$public/Documents/quillon test" "$public/Temp"
echo report > "$public/Documents/quillon test/report.txt"
echo scratch > "$public/Documents/quillon test/scratch.tmp"
echo temp > "$public/Temp/skipped.txt"
state="$WINEPREFIX/drive_c/ProgramData/quillon"
out=$(win "quillon.exe standalone.yaml")
check "the first scan with the shipped configuration completes (exit 0)" test "$(rc_of "$out")" = 0
first=$(ls "$state"/results_* 2>/dev/null | head -n 1)
check "it reports the public folder's files as added, without the excluded ones" \
  bash -c 'grep -q "^ChangeType: Added, ItemType: F, .*report\.txt$" "$1" && ! grep -q "scratch\.tmp\|skipped" "$1"' \
  _ "$first"
check "its log's first record names the version" \
  bash -c 'head -n 1 "$1" | grep -q "quillon=\"Starting quillon\" Version=$2 Mode=standalone"' _ "$state/quillon.log" \
  "$version"
# The folder the first run made and what the scan keeps there are private to its user: Wine writes the DACL
# quillon.exe gives them (the user, SYSTEM, the Administrators) as a Unix mode without bits for others.
open=$(find "$state" -perm /o=rwx -printf '%P(%m) ')
check "C:\\ProgramData\\quillon and the state map, lock, results and log in it are private (open: $open)" \
  bash -c '[ -f "$1/state.db-lock" ] && [ -z "$2" ]' _ "$state" "$open"
sleep 1
echo more > "$public/Documents/quillon test/added.txt"
out=$(win "quillon.exe standalone.yaml")
second=$(ls -t "$state"/results_* | head -n 1)
check "a second scan completes and reports the new file" \
  bash -c '[ "$1" = 0 ] && [ "$2" != "$3" ] && grep -q "^ChangeType: Added, ItemType: F, .*added\.txt$" "$3"' \
  _ "$(rc_of "$out")" "$first" "$second"
check "and not the files it reported before" bash -c '! grep -q "report\.txt" "$1"' _ "$second"

# No service of that name exists in a fresh prefix: removing it is the service manager's 1060.
out=$(win "kestrelhost.exe -u")
check "kestrelhost.exe runs and asks the service manager (-u: 1060, no such service)" test "$(rc_of "$out")" = 1060

finish "Windows zip under Wine"
