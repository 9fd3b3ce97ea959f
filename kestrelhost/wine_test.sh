#!/usr/bin/env bash
# Runs kestrelhost.exe as a real Windows service under Wine with the stand-in cache server, in a fresh Wine
# prefix, and checks install, keep-alive, stop, removal and the missing-child exit code.
# Usage: wine_test.sh <kestrelhost.exe> <TarselCacheServer.exe>
set -u
host_exe=$(realpath "$1")
child_exe=$(realpath "$2")
service="Velmora Tarsel Cache Server"

work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  w net stop "$service"
  w sc delete "$service"
  wineserver -k >/dev/null 2>&1
  wineserver -w >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../scripts/checks.sh"

# Every wine call writes to a file, never to a pipe: a service that the call happens to start inherits its
# output, and would die of SIGPIPE once the reader of a pipe has gone.
w() { wine "$@" > "$work/out.txt" 2>&1 < /dev/null; }

# Runs a Windows command line through cmd and prints its full 32-bit exit code (Linux keeps only 8 bits).
win_rc() {
  printf '@echo off\r\n%s\r\necho rc=%%ERRORLEVEL%%\r\n' "$1" > "$WINEPREFIX/drive_c/run.bat"
  w cmd /c 'C:\run.bat'
  tr -d '\r' < "$work/out.txt" | sed -n 's/^rc=//p' | tail -n 1
}

# Waits up to $2 seconds for the file $1 to have at least $3 lines that are process IDs.
wait_children() {
  local file=$1 limit=$2 want=$3
  for ((i = 0; i < limit * 4; i++)); do
    [ -f "$file" ] && [ "$(grep -cv '^quit' "$file")" -ge "$want" ] && return 0
    sleep 0.25
  done
  return 1
}

state_of() {  # the service's STATE and WIN32_EXIT_CODE numbers, or "none"
  local out
  w sc query "$service"
  out=$(tr -d '\r' < "$work/out.txt")
  if ! grep -q "STATE" <<<"$out"; then
    echo none
    return
  fi
  echo "$(sed -n 's/.*STATE *: *\([0-9]*\).*/\1/p' <<<"$out") $(sed -n 's/.*WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p' <<<"$out")"
}

wait_state() {  # wait_state <want> <seconds>
  for ((i = 0; i < $2 * 2; i++)); do
    [ "$(state_of)" = "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

wineboot -i > "$work/boot.txt" 2>&1 < /dev/null
# Services live as long as the Wine server; keep one up between the wine calls of this test. It must be a
# new one: in the server that created the prefix, a service whose child is killed dies with it.
wineserver -w
wineserver -p

# A host folder with spaces in its path, the cache server beside the host.
dir="$WINEPREFIX/drive_c/Program Files/Tarsel Host"
mkdir -p "$dir"
cp "$host_exe" "$dir/kestrelhost.exe"
cp "$child_exe" "$dir/TarselCacheServer.exe"
win_host='"C:\Program Files\Tarsel Host\kestrelhost.exe"'
pids="$dir/child.pids"

check "kestrelhost -i installs the service (exit 0)" test "$(win_rc "$win_host -i")" = 0
# In a fresh prefix the installer's own start can meet Wine's start-up lock (1055); the automatic start then
# happens on the next wine call, which the state query below makes.
check "the service reports running" wait_state "4 0" 60
check "the service runs and starts its child" wait_children "$pids" 60 1
check "a second -i exits 1073 (service exists)" test "$(win_rc "$win_host -i")" = 1073

first=$(grep -v '^quit' "$pids" | head -n 1 | tr -d '\r')
w taskkill /f /pid "$first"
killed_at=$(date +%s)
check "a child ended from outside is running again within 35 seconds" wait_children "$pids" 35 2
echo "  (restarted after $(($(date +%s) - killed_at)) s)"

second=$(grep -v '^quit' "$pids" | sed -n 2p | tr -d '\r')
w net stop "$service"
check "stopping the service reports stopped" wait_state "1 0" 30
check "stopping the service asks the child to quit" grep -q "^quit $second" "$pids"

w net start "$service"
check "the service starts again" wait_children "$pids" 60 3
check "kestrelhost -u removes the running service (exit 0)" test "$(win_rc "$win_host -u")" = 0
check "the removed service is gone" test "$(state_of)" = none
third=$(grep -v '^quit' "$pids" | sed -n 3p | tr -d '\r')
check "removing the running service ended its child" grep -q "^quit $third" "$pids"

# No cache server beside the host: the service stops with exit code 33 right after start.
lone="$WINEPREFIX/drive_c/Lone Host"
mkdir -p "$lone"
cp "$host_exe" "$lone/kestrelhost.exe"
check "install without a child (exit 0)" test "$(win_rc '"C:\Lone Host\kestrelhost.exe" -i')" = 0
check "a missing child stops the service with exit code 33" wait_state "1 33" 60
check "kestrelhost -u removes the stopped service (exit 0)" test "$(win_rc '"C:\Lone Host\kestrelhost.exe" -u')" = 0

finish "kestrelhost under Wine"
