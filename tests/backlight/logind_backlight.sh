#!/usr/bin/env bash
# als-backlight --logind against a stand-in for logind on a private bus that plays the system
# bus: each brightness goes to SetBrightness("backlight", NAME, VALUE) on the caller's session,
# which writes the backlight's file as logind does; a refused call is reported once and retried at the fault
# rate, not at the ramp's.
# Usage: logind_backlight.sh ALS_BACKLIGHT FAKE_LOGIND DBUS_DAEMON BUS_CONFIG
set -euo pipefail

backlight=$1
fake=$2
dbus_daemon=$3
config=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/als-logind-XXXXXX")
bus=
logind=
cleanup() {
  [ -z "$logind" ] || kill "$logind" 2> /dev/null || true
  [ -z "$bus" ] || kill "$bus" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$dbus_daemon" --config-file="$config" --address="unix:path=$work/bus" --nofork --nopidfile \
  --print-address=1 > "$work/bus.out" 2> "$work/bus.err" &
bus=$!
for _ in $(seq 100); do [ -s "$work/bus.out" ] && break; sleep 0.1; done
[ -s "$work/bus.out" ] || fail "dbus-daemon printed no address: $(cat "$work/bus.err")"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus
for name in panel refused; do
  mkdir -p "$work/sys/class/backlight/$name"
  echo 1000 > "$work/sys/class/backlight/$name/max_brightness"
  echo 400 > "$work/sys/class/backlight/$name/brightness"
done
"$fake" "$work/sys" > "$work/calls" 2> "$work/logind.err" &
logind=$!
for _ in $(seq 100); do grep -q '^ready$' "$work/calls" 2> /dev/null && break; sleep 0.1; done
grep -q '^ready$' "$work/calls" || fail "the stand-in for logind did not start: $(cat "$work/logind.err")"

export XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config

# The settle at 300 lux, 400 to 517, each step through logind.
"$backlight" --logind --backlight panel --source const:300 --rate 20 --duration 4 \
  --sysfs-root "$work/sys" --format csv > "$work/out" 2> "$work/err" ||
  fail "als-backlight --logind: $(cat "$work/err")"
grep -q 'written through logind' "$work/err" || fail "the start line does not say logind: $(cat "$work/err")"
[ "$(cat "$work/sys/class/backlight/panel/brightness")" = 517 ] ||
  fail "logind left $(cat "$work/sys/class/backlight/panel/brightness"), not 517"
calls=$(grep -c '^backlight panel ' "$work/calls" || true)
last=$(grep '^backlight panel ' "$work/calls" | tail -n 1)
[ "$last" = "backlight panel 517" ] || fail "the last call was '$last', not 517"
[ "$calls" -ge 10 ] || fail "only $calls calls: not a ramp"
grep -v -e '^ready$' -e '^backlight panel [0-9]*$' "$work/calls" && fail "calls of another form"
grep -q 'brightness 400 to 517 of 1000 at 300 lux' "$work/err" || fail "no change line: $(cat "$work/err")"
echo "--logind: 400 -> 517 in $calls calls of SetBrightness(\"backlight\", \"panel\", VALUE)"

# Refused: said once, tried again every 2 s.
"$backlight" --logind --backlight refused --source const:300 --rate 20 --duration 7 \
  --sysfs-root "$work/sys" > /dev/null 2> "$work/err2" || fail "als-backlight: $(cat "$work/err2")"
said=$(grep -c 'cannot write .* through logind' "$work/err2" || true)
[ "$said" = 1 ] || fail "the refusal was said $said times: $(cat "$work/err2")"
tries=$(grep -c '^backlight refused ' "$work/calls" || true)
# The first write comes after the 2 s settle: 5 s left, one try each 2 s, with a spare.
[ "$tries" -ge 2 ] && [ "$tries" -le 4 ] || fail "$tries tries in 5 s"
echo "--logind refused: said once, $tries tries in 5 s"
