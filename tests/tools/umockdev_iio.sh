#!/usr/bin/env bash
# als-monitor on an IIO light sensor at the real /sys/bus/iio/devices, mocked by umockdev-run
# from iio-light.umockdev (an accelerometer, then an opt3001): its readings, then the sensor
# taken away and brought back under another number while --wait-device holds the level; then
# values changed as umockdev changes them, a new file renamed over the old, each read within
# 300 ms (at 20 samples/s, by the next sample or so).
# umockdev-run loads devices only when it starts, so the sensor goes and comes by changing the
# testbed's tree under $UMOCKDEV_DIR from a script that runs inside it.
# Usage: umockdev_iio.sh ALS_MONITOR DEVICE_FILE
# Exits 77 (skipped) when umockdev-run is missing or cannot mock /sys on this machine.
set -euo pipefail

monitor=$1
devices=$2

# Sourced here and by the scripts run under umockdev-run.
export ALS_UMOCKDEV_SUPPORT
ALS_UMOCKDEV_SUPPORT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/umockdev.sh"
source "$ALS_UMOCKDEV_SUPPORT"
umockdev_usable "$devices" /sys/bus/iio/devices/iio:device1/name opt3001

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. Readings from the first light sensor at the default root, the accelerometer passed over.
status=0
umockdev-run -d "$devices" -- "$monitor" --source iio --count 5 --rate 20 --format csv \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "als-monitor under umockdev-run ended with $status: $(cat "$work/err")"
grep -q "iio device /sys/bus/iio/devices/iio:device1 (opt3001), in_illuminance_input" \
  "$work/err" || fail "start line does not name the mocked device: $(cat "$work/err")"
expected=$'time_s,lux\n'$(printf '%s\n' 412 412 412 412 412)
[ "$(cut -d, -f2 "$work/out" | sed '1s/.*/time_s,lux/')" = "$expected" ] ||
  fail "readings are not five of 412 lux: $(cat "$work/out")"
echo "readings: 5 of 412 lux from /sys/bus/iio/devices/iio:device1"

# 2. Gone and back, from inside the testbed. Each wait is bounded; polling only looks.
cat >"$work/come-and-go.sh" <<'EOF'
set -euo pipefail
monitor=$1 work=$2
sys=$UMOCKDEV_DIR/sys
source "$ALS_UMOCKDEV_SUPPORT"  # wait_for
rows() { [ "$(grep -c ",$1\$" "$work/out2" || true)" -ge "$2" ]; }
said() { grep -q -- "$1" "$work/err2"; }

"$monitor" --source iio:opt3001 --wait-device --rate 50 --duration 60 --format csv \
  >"$work/out2" 2>"$work/err2" &
pid=$!
wait_for 20 rows 412 3 || { echo "no readings before the sensor went"; kill $pid; exit 1; }

# Away at once, as the kernel removes it: out of its folder, then deleted.
mv "$sys/devices/platform/opt3001.0/iio:device1" "$work/unplugged"
rm "$sys/bus/iio/devices/iio:device1"
rm -rf "$work/unplugged"
wait_for 20 said "is gone; holding 412.48 lux" || { echo "loss not reported"; kill $pid; exit 1; }
held=$(grep -c ',412$' "$work/out2")
wait_for 20 rows 412 $((held + 10)) || { echo "level not held"; kill $pid; exit 1; }

# Back as iio:device2: attributes first, then the link that lists it.
mkdir "$sys/devices/platform/opt3001.0/iio:device2"
printf 'opt3001\n' >"$sys/devices/platform/opt3001.0/iio:device2/name"
printf '250.000000\n' >"$sys/devices/platform/opt3001.0/iio:device2/in_illuminance_input"
ln -s ../../../devices/platform/opt3001.0/iio:device2 "$sys/bus/iio/devices/iio:device2"
wait_for 20 rows 250 3 || { echo "no readings after the sensor came back"; kill $pid; exit 1; }
end_with $pid
EOF
status=0
umockdev-run -d "$devices" -- bash "$work/come-and-go.sh" "$monitor" "$work" \
  >"$work/script-out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "come and go ended with $status: $(cat "$work/script-out") $(cat "$work/err2" 2>/dev/null)"

levels=$(tail -n +2 "$work/out2" | cut -d, -f2 | uniq | tr '\n' ' ')
[ "$levels" = "412 250 " ] || fail "levels were \"$levels\", expected 412 held, then 250"
[ "$(grep -c 'is gone; holding' "$work/err2")" -eq 1 ] || fail "loss not reported once: $(cat "$work/err2")"
[ "$(grep -c 'opt3001 is back as /sys/bus/iio/devices/iio:device2' "$work/err2")" -eq 1 ] ||
  fail "return not reported once: $(cat "$work/err2")"
grep -q 'als-monitor summary: .*stopped by SIGTERM' "$work/err2" ||
  fail "no summary after the stop: $(cat "$work/err2")"
echo "come and go: 412 lux held while gone, 250 lux from /sys/bus/iio/devices/iio:device2"

# 3. Values replaced by a rename, from inside the testbed: each one read within 300 ms.
cat >"$work/renamed.sh" <<'EOF'
set -euo pipefail
monitor=$1 work=$2
device=$UMOCKDEV_DIR/sys/devices/platform/opt3001.0/iio:device1
now_ms() { echo $(($(date +%s%N) / 1000000)); }
"$monitor" --source iio:opt3001 --rate 20 --duration 60 --format csv >"$work/out3" 2>"$work/err3" &
pid=$!
deadline=$((SECONDS + 20))
until grep -q ',412$' "$work/out3"; do
  [ $SECONDS -lt $deadline ] || { echo "no first reading"; kill $pid; exit 1; }
  sleep 0.05
done
worst=0
for lux in 601 602 603 604 605 606 607 608 609 610; do
  sleep 0.$((RANDOM % 9 + 1))
  printf '%s.000000\n' "$lux" >"$device/.in_illuminance_input.next"
  start=$(now_ms)
  mv "$device/.in_illuminance_input.next" "$device/in_illuminance_input"
  until grep -q ",$lux\$" "$work/out3"; do
    [ $(($(now_ms) - start)) -lt 5000 ] || { echo "$lux never read"; kill $pid; exit 1; }
    sleep 0.01
  done
  took=$(($(now_ms) - start))
  [ "$took" -le "$worst" ] || worst=$took
done
kill -TERM $pid
wait $pid || true
echo "worst $worst"
EOF
status=0
umockdev-run -d "$devices" -- bash "$work/renamed.sh" "$monitor" "$work" \
  >"$work/script-out3" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "renamed values: $(cat "$work/script-out3") $(cat "$work/err3" 2>/dev/null)"
worst=$(sed -n 's/^worst //p' "$work/script-out3")
[ -n "$worst" ] && [ "$worst" -le 300 ] ||
  fail "a value renamed over the old one was read $worst ms later (300 at most)"
echo "renamed: each of 10 values read within $worst ms"
