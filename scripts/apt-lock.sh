# Sourced by the scripts that call apt-get, so that they wait while another package manager
# holds apt's locks (as it does while a machine updates itself) instead of failing at once.
# ALS_APT_LOCK_TIMEOUT sets the longest wait in seconds (default 600).

apt_lock_timeout=${ALS_APT_LOCK_TIMEOUT:-600}
# apt-get install waits for the dpkg lock itself with this.
apt_lock_opts=(-o "DPkg::Lock::Timeout=$apt_lock_timeout")

# Says on stderr that apt may wait; $1 names the script.
apt_lock_note() {
  echo "$1: apt waits up to $apt_lock_timeout s for the package lock if another package" \
    "manager holds it" >&2
}

# Runs the apt-get update command line "$@", again every 5 s for up to apt_lock_timeout while
# it fails only because another process holds the package lists' lock: apt-get update does not
# wait for that lock itself, whatever DPkg::Lock::Timeout says.
apt_update_waiting() {
  local log status deadline=$((SECONDS + apt_lock_timeout)) said=0
  log=$(mktemp)
  while :; do
    status=0
    # In C, so that the lock's message can be recognised.
    LC_ALL=C "$@" 2>"$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" ||
      [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2
      rm -f "$log"
      return "$status"
    fi
    if [ "$said" -eq 0 ]; then
      echo "apt-get update: another package manager holds the package lists; waiting" \
        "(up to $apt_lock_timeout s)" >&2
      said=1
    fi
    sleep 5
  done
}
