#!/bin/bash
# What als-dbus installs, checked where it lands under a temporary prefix: its unit (which
# systemd-analyze verify must pass without a warning about it, where systemd-analyze is there),
# its bus policy (which a dbus-daemon must read), its system user (which systemd-sysusers must
# make in a scratch root), and its manual page.
# Usage: installed_files.sh CMAKE BUILD_DIR DBUS_DAEMON
set -euo pipefail

cmake=$1
build=$2
dbus_daemon=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/als-dbus-install-XXXXXX")
bus=
cleanup() {
  [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# The whole project: the unit's Documentation= names the daemon's page too.
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

unit=$prefix/lib/systemd/system/als-dbus.service
policy=$prefix/share/dbus-1/system.d/als-dbus.conf
users=$prefix/lib/sysusers.d/als-dbus.conf
for f in "$prefix/bin/als-dbus" "$prefix/share/man/man8/als-dbus.8" "$unit" "$policy" "$users"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
# The peer's policy lives at /etc/dbus-1/system.d/net.hadess.SensorProxy.conf: ours must never
# take that name, nor its own unit's.
[ ! -e "$prefix/share/dbus-1/system.d/net.hadess.SensorProxy.conf" ] ||
  fail "the policy takes the file name of iio-sensor-proxy's"

# The unit: a bus service of its own user, hardened, never restarted into a fight for the name.
for line in "Type=dbus" "BusName=net.hadess.SensorProxy" "ExecStart=$prefix/bin/als-dbus" \
            "User=als-dbus" "Group=orel-als" "Restart=on-abnormal" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "PrivateDevices=yes" \
            "RestrictAddressFamilies=AF_UNIX" "CapabilityBoundingSet=" \
            "SystemCallFilter=@system-service"; do
  grep -qx -- "$line" "$unit" || { cat "$unit" >&2; fail "the unit has no line '$line'"; }
done
source "$(dirname "${BASH_SOURCE[0]}")/../support/units.sh"
verify_unit "$prefix" "$unit" als-dbus

# The policy: only its own user owns the name; anyone may send to the four interfaces.
grep -q '<policy user="als-dbus">' "$policy" || fail "the policy names no user als-dbus"
[ "$(grep -c '<allow own=' "$policy")" -eq 1 ] || fail "the policy lets more than one owner in"
for interface in net.hadess.SensorProxy org.freedesktop.DBus.Introspectable \
                 org.freedesktop.DBus.Properties org.freedesktop.DBus.Peer; do
  grep -q "send_interface=\"$interface\"" "$policy" || fail "the policy does not open $interface"
done
# A bus that reads it: a dbus-daemon with it included starts and prints its address.
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default"><allow user="*"/></policy>
  <include>$policy</include>
</busconfig>
CONF
"$dbus_daemon" --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 \
  > "$work/bus.out" 2> "$work/bus.err" &
bus=$!
for _ in $(seq 100); do
  [ -s "$work/bus.out" ] && break
  kill -0 "$bus" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/bus.out" ] || fail "dbus-daemon does not take the policy: $(cat "$work/bus.err")"
echo "als-dbus.conf: dbus-daemon reads it"

# The user and group, made in a scratch root.
if command -v systemd-sysusers > /dev/null; then
  mkdir -p "$work/root/etc"
  systemd-sysusers --root="$work/root" "$users" > "$work/sysusers.log" 2>&1 ||
    { cat "$work/sysusers.log" >&2; fail "systemd-sysusers"; }
  grep -q '^als-dbus:' "$work/root/etc/passwd" || fail "no user als-dbus made"
  grep -q '^orel-als:' "$work/root/etc/group" || fail "no group orel-als made"
  echo "als-dbus.conf (sysusers.d): makes the user als-dbus and the group orel-als"
fi
echo "installed files of als-dbus: all in place"
