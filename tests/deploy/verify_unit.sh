#!/bin/sh
# Checks the systemd unit with systemd-analyze verify: unknown keys, bad values and
# sandboxing options this systemd does not know all count as failures. The unit's
# ExecStart names the installed binary; the check runs it against the built one.
#
#   verify_unit.sh UNIT BINARY
# Exits 77 (skipped) where systemd-analyze is not installed.
set -eu
unit="$1"
binary="$2"

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not found: the unit $unit was not checked"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
name="$(basename "$unit")"
sed "s#^ExecStart=/usr/bin/quiz-assets#ExecStart=$binary#" "$unit" >"$work/$name"

# verify prints what it finds but does not fail on every finding: any output fails.
if ! (cd "$work" && systemd-analyze verify "$work/$name") >"$work/out" 2>&1 ||
  [ -s "$work/out" ]; then
  echo "systemd-analyze verify $name:"
  cat "$work/out"
  exit 1
fi

# The stop timeout must leave the service its whole 10-second shutdown deadline.
stop="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\{0,1\}$/\1/p' "$unit")"
if [ -z "$stop" ] || [ "$stop" -le 10 ]; then
  echo "$name: TimeoutStopSec must be more than the 10-second shutdown deadline (is '${stop}')"
  exit 1
fi
echo "$name: verified"
