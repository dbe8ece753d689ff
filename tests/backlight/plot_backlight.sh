#!/usr/bin/env bash
# scripts/plot-backlight on what als-backlight writes: a run's CSV becomes a PNG, as does one
# with the long average, the band and the events (the controller's run of a scenario), with
# every legend off the data; a file that is not such a CSV is refused in one line.
# Usage: plot_backlight.sh ALS_BACKLIGHT PLOT_SCRIPT SCENARIO_CSV
# Exits 77 (skipped) when Debian's python3 has no matplotlib (package python3-matplotlib),
# unless scripts/test installed the test packages (ALS_TESTS_HAVE_PACKAGES): then it fails.
set -euo pipefail

backlight=$1
plot=$2
scenario=$3
python=/usr/bin/python3

fail() {
  echo "FAILED: $*"
  exit 1
}
if ! "$python" -c 'import matplotlib' 2>/dev/null; then
  why="$python has no matplotlib (Debian package python3-matplotlib, installed by scripts/install-deps)"
  [ -z "${ALS_TESTS_HAVE_PACKAGES:-}" ] || fail "$why"
  echo "SKIPPED: $why"
  exit 77
fi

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

# The first five columns alone, as the script also reads them.
cut -d, -f1-5 "$work/run.csv" >"$work/five.csv"
"$python" "$plot" --max 1000 -o "$work/five.png" "$work/five.csv" 2>"$work/plot.err" ||
  fail "plot-backlight on five columns: $(cat "$work/plot.err")"
grep -qx "plot-backlight: $rows rows drawn into $work/five.png" "$work/plot.err" ||
  fail "not every row of five columns drawn: $(cat "$work/plot.err")"

# Without -o, the PNG goes beside the CSV.
cp "$work/run.csv" "$work/second.csv"
"$python" "$plot" "$work/second.csv" 2>/dev/null || fail "plot-backlight without -o"
[ -s "$work/second.png" ] || fail "no PNG beside the CSV"

# The columns beyond: the long average, the band and each event are drawn, every row is.
"$scenario" learning >"$work/learning.csv"
head -1 "$work/learning.csv" |
  grep -qx 'time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events' ||
  fail "the scenario's header: $(head -1 "$work/learning.csv")"
grep -q ',user-write$' "$work/learning.csv" && grep -q ',learned$' "$work/learning.csv" ||
  fail "no events in the scenario's rows"
# The program's own rows have the same columns.
head -1 "$work/run.csv" | grep -qx 'time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events' ||
  fail "the program's header: $(head -1 "$work/run.csv")"
"$python" "$plot" --max 1000 -o "$work/learning.png" "$work/learning.csv" 2>"$work/plot.err" ||
  fail "plot-backlight on the extended columns: $(cat "$work/plot.err")"
rows=$(($(wc -l <"$work/learning.csv") - 1))
grep -qx "plot-backlight: $rows rows drawn into $work/learning.png" "$work/plot.err" ||
  fail "not every row drawn: $(cat "$work/plot.err")"

# Every legend lies outside every plot's area, and names what the plot shows.
"$python" - "$plot" "$work/learning.csv" "$work/run.csv" "$work/five.csv" <<'EOS' || fail "legends"
import importlib.machinery, importlib.util, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
loader = importlib.machinery.SourceFileLoader("plot_backlight", sys.argv[1])
module_spec = importlib.util.spec_from_loader("plot_backlight", loader)
module = importlib.util.module_from_spec(module_spec)
loader.exec_module(module)
for path in sys.argv[2:]:
    rows, columns = module.read_rows(path)
    # The lines of every plot, and a mark for each kind of event the rows hold.
    wanted = {"lux read", "short average", "long average", "dead band", "target", "written"}
    if columns == module.EXTENDED:
        wanted |= {module.MARKS[n][2] for r in rows for n in r[-1] if n in module.MARKS}
    fig = module.draw(plt, rows, columns, "test", 1000)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    texts = set()
    for legend_axes in fig.axes:
        legend = legend_axes.get_legend()
        box = legend.get_window_extent(renderer)
        texts |= {t.get_text() for t in legend.get_texts()}
        for axes in fig.axes:
            if box.overlaps(axes.get_window_extent(renderer)):
                sys.exit("%s: a legend over the data" % path)
    if columns == module.EXTENDED and not wanted <= texts:
        sys.exit("%s: the legends miss %s" % (path, ", ".join(sorted(wanted - texts))))
EOS

# Output of another program, a row cut short, a header whose quoted field holds a line break
# and a terminal escape, and an event that is none (with an escape), which the message must not
# pass on.
printf 'time_s,lux\n0.000,300\n' >"$work/monitor.csv"
printf 'time_s,lux,smoothed_lux,target,written\n0.000,300,300.0\n' >"$work/short.csv"
printf '"time_s\n\033]0;x\007",lux,smoothed_lux,target,written\n0,1,1,1,1\n' >"$work/escape.csv"
printf 'time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events\n' >"$work/event.csv"
printf '0,1,1,1,1,1,0,2,user-write;\033]0;x\007\n' >>"$work/event.csv"
for bad in monitor short escape event; do
  status=0
  "$python" "$plot" -o "$work/$bad.png" "$work/$bad.csv" 2>"$work/$bad.err" || status=$?
  [ "$status" -eq 1 ] || fail "$bad.csv: exit status $status"
  [ "$(wc -l <"$work/$bad.err")" -eq 1 ] || fail "$bad.csv: not one line: $(cat "$work/$bad.err")"
  [ ! -e "$work/$bad.png" ] || fail "$bad.csv: a PNG was written"
  ! grep -q "$(printf '\033')" "$work/$bad.err" || fail "$bad.csv: the file's bytes in the message"
done
echo "plot: both CSVs into PNGs, legends off the data; another program's CSV, a short row, a" \
  "bad header and a bad event refused"
