# Sourced by the tests that run a program at the real /sys under umockdev-run: how they skip
# and fail, and the check that umockdev can mock /sys here at all.

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}
# Where scripts/test installed the test packages (ALS_TESTS_HAVE_PACKAGES), one missing is a
# fault of the installer, not a reason to skip.
missing() {
  [ -z "${ALS_TESTS_HAVE_PACKAGES:-}" ] || fail "$*"
  skip "$@"
}

# Waits until COMMAND succeeds, for SECONDS at most: usage: wait_for SECONDS COMMAND...
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Stops the program PID (a child of this shell) with SIGTERM and exits with its status:
# usage: end_with PID
end_with() {
  kill -TERM "$1"
  local status=0
  wait "$1" || status=$?
  exit $status
}

# Skips unless umockdev-run, given the testbed DEVICES, shows FILE to programs as holding
# EXPECTED: usage: umockdev_usable DEVICES FILE EXPECTED
umockdev_usable() {
  command -v umockdev-run >/dev/null ||
    missing "umockdev-run is not installed (Debian package umockdev, installed by scripts/install-deps)"
  local probe
  probe=$(umockdev-run -d "$1" -- cat "$2" 2>&1) || skip "umockdev-run cannot run here: $probe"
  [ "$probe" = "$3" ] || skip "umockdev-run does not show its /sys to programs here (read \"$probe\")"
}
