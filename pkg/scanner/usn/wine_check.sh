#!/usr/bin/env bash
# Runs the journal device check under Wine. The prefix (created on first use, which takes about a minute)
# is kept in the build folder so later runs start at once.
# Usage: wine_check.sh <usn_wine_check.exe> <prefix folder>
set -u
exe=$(realpath "$1")
export WINEPREFIX="$2" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine "$exe"
rc=$?
wineserver -w >/dev/null 2>&1
exit $rc
