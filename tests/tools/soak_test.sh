#!/usr/bin/env bash
# scripts/soak's own tests.
#   soak_test.sh rules SOAK_SCRIPT: its rules on made-up runs (soak_rules_test.py).
#   soak_test.sh run SOAK_SCRIPT BUILD_DIR: a short run on the build tree, with every kind of
#     fault: it finds the programs, checks what they printed, prints its summary, and leaves no
#     process or file behind. Whether the daemon passes the soak's checks is for a long soak to
#     say: exit 0 and 1 both do here; 2 (it could not run), a crash or no summary do not.
# Exits 77 (skipped) without python3.
set -euo pipefail

what=$1
soak=$2

fail() {
  echo "FAILED: $*"
  [ -f "$out/stdout" ] && { echo "--- its output:"; cat "$out/stdout"; }
  [ -f "$out/stderr" ] && { echo "--- its log:"; cat "$out/stderr"; }
  exit 1
}

# Where scripts/test installed the test packages (ALS_TESTS_HAVE_PACKAGES), one missing is a
# fault of the installer, not a reason to skip.
if ! command -v python3 >/dev/null; then
  [ -z "${ALS_TESTS_HAVE_PACKAGES:-}" ] || fail "python3 is not installed"
  echo "SKIPPED: python3 is not installed"
  exit 77
fi

if [ "$what" = rules ]; then
  exec python3 "$(dirname "$0")/soak_rules_test.py" "$soak" -v
fi
build=$3

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The soak's temporary folder goes in here, where nothing else lies.
mkdir "$out/tmp"

status=0
TMPDIR=$out/tmp python3 "$soak" --build "$build" --minutes 0.3 --clients 8 --fault-every 2 \
  --seed 7 > "$out/stdout" 2> "$out/stderr" || status=$?

case $status in
  0 | 1) ;;
  *) fail "the soak exited with status $status" ;;
esac
grep -Eq '^readings checked: [1-9][0-9]*;' "$out/stdout" || fail "no readings were checked"
grep -Eq '^faults: ' "$out/stdout" || fail "no summary of the faults"
grep -Eq '^soak: (passed|FAILED)' "$out/stdout" || fail "no verdict"
if [ -n "$(ls -A "$out/tmp")" ]; then
  fail "the soak left $(ls -A "$out/tmp") behind"
fi
# Every program it ran named a socket in its folder, under $out/tmp.
if command -v pgrep >/dev/null && pgrep -f -- "$out/tmp/" >/dev/null; then
  fail "processes left running: $(pgrep -a -f -- "$out/tmp/")"
fi
echo "soak ran: $(grep -E '^soak: (passed|FAILED)' "$out/stdout")"
