#!/usr/bin/env bash
# scripts/plot-backlight on what als-backlight writes: a run's CSV becomes a PNG, and a file
# that is not such a CSV is refused in one line.
# Usage: plot_backlight.sh ALS_BACKLIGHT PLOT_SCRIPT
# Exits 77 (skipped) when Debian's python3 has no matplotlib (package python3-matplotlib).
set -euo pipefail

backlight=$1
plot=$2
python=/usr/bin/python3

fail() {
  echo "FAILED: $*"
  exit 1
}
"$python" -c 'import matplotlib' 2>/dev/null ||
  { echo "SKIPPED: $python has no matplotlib (Debian package python3-matplotlib)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
device=$work/sys/class/backlight/panel
mkdir -p "$device"
echo 1000 >"$device/max_brightness"
echo 400 >"$device/brightness"

"$backlight" --source const:300 --rate 20 --duration 3 --sysfs-root "$work/sys" --format csv \
  >"$work/run.csv" 2>"$work/run.err" || fail "als-backlight: $(cat "$work/run.err")"
"$python" "$plot" --max 1000 --title "const:300" -o "$work/run.png" "$work/run.csv" \
  2>"$work/plot.err" || fail "plot-backlight: $(cat "$work/plot.err")"
[ "$(head -c 8 "$work/run.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "no PNG written"
rows=$(($(wc -l <"$work/run.csv") - 1))
grep -qx "plot-backlight: $rows rows drawn into $work/run.png" "$work/plot.err" ||
  fail "not every row drawn: $(cat "$work/plot.err")"

# Without -o, the PNG goes beside the CSV.
cp "$work/run.csv" "$work/second.csv"
"$python" "$plot" "$work/second.csv" 2>/dev/null || fail "plot-backlight without -o"
[ -s "$work/second.png" ] || fail "no PNG beside the CSV"

# Output of another program, a row cut short, and a header whose quoted field holds a line
# break and a terminal escape, which the message must not pass on.
printf 'time_s,lux\n0.000,300\n' >"$work/monitor.csv"
printf 'time_s,lux,smoothed_lux,target,written\n0.000,300,300.0\n' >"$work/short.csv"
printf '"time_s\n\033]0;x\007",lux,smoothed_lux,target,written\n0,1,1,1,1\n' >"$work/escape.csv"
for bad in monitor short escape; do
  status=0
  "$python" "$plot" -o "$work/$bad.png" "$work/$bad.csv" 2>"$work/$bad.err" || status=$?
  [ "$status" -eq 1 ] || fail "$bad.csv: exit status $status"
  [ "$(wc -l <"$work/$bad.err")" -eq 1 ] || fail "$bad.csv: not one line: $(cat "$work/$bad.err")"
  [ ! -e "$work/$bad.png" ] || fail "$bad.csv: a PNG was written"
  ! grep -q "$(printf '\033')" "$work/$bad.err" || fail "$bad.csv: the file's bytes in the message"
done
echo "plot: $rows rows into a PNG; another program's CSV, a short row and a bad header refused"
