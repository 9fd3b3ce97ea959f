#!/usr/bin/env bash
# Checks the systemd unit template with systemd-analyze verify, its program pointed at the built recorder.
# Usage: check-unit.sh UNIT_TEMPLATE RECORDER_BINARY. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit="$1"
bin="$2"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: no systemd-analyze"
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=@BINDIR@/quillon-recorder |ExecStart=$bin |" "$unit" > "$dir/$(basename "$unit")"
grep -q "^ExecStart=$bin --mount %f$" "$dir/$(basename "$unit")"
cd "$dir"
out="$(systemd-analyze verify --man=no "$dir/quillon-recorder@srv-data.service" 2>&1)" || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "ok"
