# Sourced by the tests of what is installed: verify_unit PREFIX UNIT NAME runs systemd-analyze
# verify on the installed UNIT, with the prefix's manual pages for its Documentation=, and fails
# (through the caller's fail) on an error or on a warning that names NAME; other units of the
# machine are not ours. Without systemd-analyze it says so, and fails where scripts/test
# installed the test packages (ALS_TESTS_HAVE_PACKAGES).
verify_unit() {
  local prefix=$1 unit=$2 name=$3 verified status ours
  if ! command -v systemd-analyze > /dev/null; then
    [[ -z "${ALS_TESTS_HAVE_PACKAGES:-}" ]] || fail "systemd-analyze is not installed"
    echo "systemd-analyze is not installed: the unit is not verified" >&2
    return 0
  fi
  verified=$(MANPATH="$prefix/share/man" systemd-analyze verify "$unit" 2>&1) && status=0 || status=$?
  ours=$(grep -F "$name" <<< "$verified" || true)
  [[ $status -eq 0 && -z "$ours" ]] || { echo "$verified" >&2; fail "systemd-analyze verify"; }
  echo "$(basename "$unit"): systemd-analyze verify passes"
}
