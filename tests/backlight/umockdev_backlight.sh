#!/usr/bin/env bash
# als-backlight on a backlight at the real /sys/class/backlight, mocked by umockdev-run from
# backlight.umockdev (brightness 400 of 1000, and an opt3001 light sensor at 300 lux):
#  1. a replayed trace, a room at 300 lux and then daylight at 5000 lux, ends at the curve's
#     levels for each, reached by ramps and the step after the brightening debounce;
#  2. the backlight switched off (bl_power 4) pauses the library and back on (0) resumes it,
#     with no level from before the pause taken after it.
# The expected levels come from the documented default curve, worked out here.
# Usage: umockdev_backlight.sh ALS_BACKLIGHT DEVICE_FILE
# Exits 77 (skipped) when umockdev-run is missing or cannot mock /sys on this machine.
set -euo pipefail

backlight=$1
devices=$2
bl=/sys/class/backlight/intel_backlight

# Sourced here and by the scripts run under umockdev-run.
export ALS_UMOCKDEV_SUPPORT
ALS_UMOCKDEV_SUPPORT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/umockdev.sh"
source "$ALS_UMOCKDEV_SUPPORT"
# The end of a log, without the library's line for each level.
shown() { grep -v -e 'No more events present' -e 'ALS Value (NATIVE)' "$1" | tail -n 30; }

umockdev_usable "$devices" "$bl/max_brightness" 1000

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The default curve (0:5,10:15,100:35,1000:70,10000:100 in percent, on log10(1 + lux)) at LUX,
# on a scale of 1000, rounded half up.
curve() {
  awk -v lux="$1" 'BEGIN {
    split("0 10 100 1000 10000", x, " "); split("5 15 35 70 100", y, " ")
    l = log(1 + lux) / log(10)
    for (i = 1; i < 5; i++) {
      a = log(1 + x[i]) / log(10); b = log(1 + x[i + 1]) / log(10)
      if (l <= b) { p = y[i] + (y[i + 1] - y[i]) * (l - a) / (b - a); break }
    }
    if (i == 5) p = 100
    printf "%d\n", int(p * 10 + 0.5)
  }'
}
room=$(curve 300)
daylight=$(curve 5000)
evening=$(curve 3000)
[ "$room" = 517 ] && [ "$daylight" = 910 ] && [ "$evening" = 843 ] ||
  fail "the curve worked out here is off: $room $daylight $evening"

# 1. The trace: 300 lux for 4 s, then 5000 lux for 4 s; default thresholds, debounces and ramp.
printf 'time_ms,lux\n0,300\n4000,300\n4001,5000\n8000,5000\n' >"$work/trace.csv"
status=0
umockdev-run -d "$devices" -- bash -c \
  '"$1" --source "trace:$2" --rate 20 --format csv >"$3/out" 2>"$3/err"; s=$?
   cat /sys/class/backlight/intel_backlight/brightness >"$3/brightness"
   cat /sys/class/backlight/intel_backlight/actual_brightness >"$3/actual"; exit $s' \
  - "$backlight" "$work/trace.csv" "$work" || status=$?
[ "$status" -eq 0 ] || fail "als-backlight under umockdev-run ended with $status: $(cat "$work/err")"
grep -q "^als-backlight: backlight $bl (brightness 400 of 1000); trace" "$work/err" ||
  fail "start line does not name the mocked backlight: $(cat "$work/err")"
grep -q "^als-backlight summary: .*brightness $daylight of 1000 (end of the source)" "$work/err" ||
  fail "no summary at $daylight after the end of the trace: $(cat "$work/err")"
[ "$(cat "$work/brightness")" = "$daylight" ] ||
  fail "brightness is $(cat "$work/brightness"), expected $daylight"
[ "$(cat "$work/actual")" = 400 ] || fail "actual_brightness was written: $(cat "$work/actual")"
head -1 "$work/out" | grep -qx 'time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events' ||
  fail "no CSV header: $(head -1 "$work/out")"
# What was written: never down, never a jump (each ramp of 0.5 s has some 30 steps), 517 by the
# end of the first settle (a window of 2 s and a ramp), nothing more before the step, and 910
# no sooner than the brightening debounce after it and no later than the debounce and one ramp
# (with a second to spare on a busy machine).
verdict=$(tail -n +2 "$work/out" | awk -F, -v room="$room" -v day="$daylight" '
  { t = $1; w = $5 }
  NR > 1 && w < last { print "written went down at " t ": " last " to " w; exit }
  NR > 1 && w - last > 40 { print "a jump at " t ": " last " to " w; exit }
  NR > 1 && w != last { changes++; if (t > 2.6 && t < 5.9) { print "a write at " t; exit } }
  w == room && !roomAt { roomAt = t }
  w > room && !dayFrom { dayFrom = t }
  w == day && !dayAt { dayAt = t }
  { last = w }
  END {
    if (!roomAt || roomAt > 3.5) { print "517 reached at " roomAt; exit }
    if (!dayFrom || dayFrom < 5.9) { print "brightening began at " dayFrom; exit }
    if (!dayAt || dayAt > 4.0 + 2.0 + 0.5 + 1.0) { print "910 reached at " dayAt; exit }
    if (changes < 40) { print "only " changes " writes: not ramps"; exit }
    print "ok " changes
  }')
[ "${verdict%% *}" = ok ] || fail "trace: $verdict; rows: $(tail -n +2 "$work/out" | awk -F, '$5 != p { printf "%s:%s ", $1, $5; p = $5 }')"
echo "trace: 400 -> $room at 300 lux, -> $daylight after the step to 5000 lux, in ${verdict#ok } writes"

# 2. Off and on, from inside the testbed; the light changes to 3000 lux while the screen is off.
cat >"$work/off-and-on.sh" <<'EOS'
set -euo pipefail
backlight=$1 work=$2 room=$3 evening=$4
bl=/sys/class/backlight/intel_backlight
source "$ALS_UMOCKDEV_SUPPORT"  # wait_for
holds() { [ "$(cat "$bl/brightness")" = "$1" ]; }
said() { grep -q -- "$1" "$work/err2"; }
rows() { wc -l <"$work/out2"; }

"$backlight" --source iio --rate 20 --format csv --debug --brighten-debounce 0.5 \
  >"$work/out2" 2>"$work/err2" &
pid=$!
wait_for 30 holds "$room" || { echo "never settled at $room"; kill $pid; exit 1; }

echo 4 >"$bl/bl_power"
wait_for 20 said "backlight off (bl_power 4): light sensor paused" ||
  { echo "the pause was not reported"; kill $pid; exit 1; }
paused=$(rows)
printf '3000.000000\n' >"$UMOCKDEV_DIR/sys/devices/platform/opt3001.0/iio:device0/in_illuminance_input"
# Nothing is read or written while the screen is off: looked at for two seconds.
for _ in $(seq 40); do
  [ "$(rows)" = "$paused" ] || { echo "a row while paused: $(tail -1 "$work/out2")"; kill $pid; exit 1; }
  holds "$room" || { echo "brightness written while off"; kill $pid; exit 1; }
  sleep 0.05
done
echo "$paused" >"$work/paused-rows"

echo 0 >"$bl/bl_power"
wait_for 20 said "backlight on (bl_power 0): resuming the light sensor" ||
  { echo "the resume was not reported"; kill $pid; exit 1; }
wait_for 30 holds "$evening" || { echo "never followed to $evening"; kill $pid; exit 1; }
end_with $pid
EOS
status=0
umockdev-run -d "$devices" -- bash "$work/off-and-on.sh" "$backlight" "$work" "$room" "$evening" \
  >"$work/script-out" 2>&1 || status=$?
[ "$status" -eq 0 ] ||
  fail "off and on ended with $status: $(cat "$work/script-out") $(shown "$work/err2")"

# The library's own log: the pause's forced wake, then no level until the resume.
library=$(grep -n -e 'ALSDeRegister: Force signalling read' -e 'light sensor paused' \
  -e 'resuming the light sensor' -e 'ALS Value (NATIVE)' "$work/err2" |
  sed -e 's/^\([0-9]*\):.*ALSDeRegister.*/\1 deregister/' -e 's/^\([0-9]*\):.*paused$/\1 paused/' \
    -e 's/^\([0-9]*\):.*resuming the light sensor$/\1 resumed/' -e 's/^\([0-9]*\):.*NATIVE) = \(.*\)/\1 value \2/')
between=$(echo "$library" | awk '/ paused$/ { on = 1; next } / resumed$/ { on = 0 } on')
[ -z "$between" ] || fail "the library worked while paused: $between"
echo "$library" | awk '/ paused$/ { exit !seen } / deregister$/ { seen = 1 }' ||
  fail "the library's log shows no pause before the paused line: $(shown "$work/err2")"
echo "$library" | awk '/ resumed$/ { on = 1 } on && / value 3000$/ { found = 1 } END { exit !found }' ||
  fail "the library read no 3000 lux after the resume"
paused=$(cat "$work/paused-rows")
# The first row after the pause is the screen's return itself, with the last level read before
# it (no level taken); every later one is of a level read after the resume.
after=$(tail -n +$((paused + 1)) "$work/out2" |
  awk -F, 'NR == 1 { if ($9 !~ /resume/) print "(no resume row first: " $0 ")"; next } { print $2 }' |
  sort -u | tr '\n' ' ')
[ "$after" = "3000 " ] || fail "levels after the resume were \"$after\", expected only 3000"
grep -q 'als-backlight summary: .*stopped by SIGTERM' "$work/err2" ||
  fail "no summary after the stop: $(shown "$work/err2")"
echo "off and on: paused at $room, no level while off, resumed to $evening on 3000 lux alone"
