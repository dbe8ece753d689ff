#!/bin/bash
# What als-backlight installs as a service, checked where it lands under a temporary prefix: its
# unit (which systemd-analyze verify must pass without a warning about it, where
# systemd-analyze is there), its system user (which systemd-sysusers must make in a scratch
# root, in the daemon's group), its udev rule (its syntax, and that it opens brightness alone),
# and its configuration file, which the installed program reads as the unit has it do.
# Usage: installed_files.sh CMAKE BUILD_DIR
set -euo pipefail

cmake=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/als-backlight-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# The whole project: the unit's Documentation= names the daemon's page too.
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }

unit=$prefix/lib/systemd/system/als-backlight.service
users=$prefix/lib/sysusers.d/als-backlight.conf
rule=$prefix/lib/udev/rules.d/60-als-backlight.rules
config=$prefix/etc/als-backlight.conf
for f in "$prefix/bin/als-backlight" "$prefix/share/man/man1/als-backlight.1" "$unit" "$users" \
         "$rule" "$config"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done

# The unit: its own user, never root, quiet, with the installed configuration file, hardened.
for line in "ExecStart=$prefix/bin/als-backlight --quiet --config $config" \
            "User=als-backlight" "Group=als-backlight" "SupplementaryGroups=orel-als" \
            "StateDirectory=als-backlight" "StateDirectoryMode=0700" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "PrivateDevices=yes" \
            "RestrictAddressFamilies=AF_UNIX" "CapabilityBoundingSet=" \
            "SystemCallFilter=@system-service"; do
  grep -qx -- "$line" "$unit" || { cat "$unit" >&2; fail "the unit has no line '$line'"; }
done
! grep -q -E '^(User|Group)=root$' "$unit" || fail "the unit runs as root"
source "$(dirname "${BASH_SOURCE[0]}")/../support/units.sh"
verify_unit "$prefix" "$unit" als-backlight
if command -v systemd-analyze > /dev/null; then
  systemd-analyze security --offline=true --threshold=20 "$unit" > "$work/security" 2>&1 ||
    { tail -n 1 "$work/security" >&2; fail "systemd-analyze security: exposure above 2.0"; }
  echo "als-backlight.service: $(tail -n 1 "$work/security")"
fi

# The user, made in a scratch root: its own group, and a member of the daemon's.
if command -v systemd-sysusers > /dev/null; then
  mkdir -p "$work/root/etc"
  systemd-sysusers --root="$work/root" "$users" > "$work/sysusers.log" 2>&1 ||
    { cat "$work/sysusers.log" >&2; fail "systemd-sysusers"; }
  grep -q '^als-backlight:' "$work/root/etc/passwd" || fail "no user als-backlight made"
  grep -q '^als-backlight:' "$work/root/etc/group" || fail "no group als-backlight made"
  grep -q -E '^orel-als:[^:]*:[0-9]+:(.*,)?als-backlight(,|$)' "$work/root/etc/group" ||
    fail "als-backlight is not in orel-als: $(grep '^orel-als:' "$work/root/etc/group")"
  echo "als-backlight.conf (sysusers.d): makes the user als-backlight, in orel-als"
fi

# The rule: each line KEY OP "VALUE" pairs of udev's own keys and operators (udevadm verify
# where this systemd has it); for the backlights, the group als-backlight given brightness
# alone.
if udevadm verify --help > /dev/null 2>&1; then
  udevadm verify --no-summary "$rule" || fail "udevadm verify"
fi
bad=$(grep -v -E '^[[:space:]]*(#|$)' "$rule" | awk '{
  line = $0
  while (length(line) > 0) {
    if (!match(line, /^(ACTION|SUBSYSTEM|KERNEL|ATTR\{[a-z_]+\}|RUN\+?|GROUP|MODE)(==|!=|\+=|:=|=)"[^"]*"/)) {
      print NR ": " line; next
    }
    line = substr(line, RLENGTH + 1)
    sub(/^, */, "", line)
  }
}')
[ -z "$bad" ] || fail "the udev rule is not udev's syntax at line $bad"
grep -q 'SUBSYSTEM=="backlight"' "$rule" || fail "the rule is not for the backlights"
runs=$(grep -o 'RUN+="[^"]*"' "$rule")
[ "$runs" = 'RUN+="/bin/chgrp als-backlight $sys$devpath/brightness"
RUN+="/bin/chmod g+w $sys$devpath/brightness"' ] || fail "the rule opens more than brightness: $runs"
echo "60-als-backlight.rules: udev's syntax; the group als-backlight may write brightness"

# The configuration file as the unit reads it: every setting its default.
mkdir -p "$work/sys/class/backlight/panel"
echo 1000 > "$work/sys/class/backlight/panel/max_brightness"
echo 400 > "$work/sys/class/backlight/panel/brightness"
[ -z "$(grep -v -E '^(#|$)' "$config")" ] || fail "the shipped configuration sets something"
XDG_STATE_HOME=$work/state "$prefix/bin/als-backlight" --quiet --config "$config" \
  --source const:300 --dry-run --duration 0.5 --sysfs-root "$work/sys" > "$work/out" 2> "$work/err" ||
  fail "the installed program does not take the installed configuration: $(cat "$work/err")"
# Every commented line, uncommented, is the default.
sed -e 's/^#\([a-z]\)/\1/' "$config" > "$work/uncommented.conf"
XDG_STATE_HOME=$work/state "$prefix/bin/als-backlight" --quiet --config "$work/uncommented.conf" \
  --source const:300 --dry-run --duration 0.5 --sysfs-root "$work/sys" > "$work/out2" 2> "$work/err2" ||
  fail "the shipped settings, uncommented, are refused: $(cat "$work/err2")"
[ ! -s "$work/out" ] && [ ! -s "$work/out2" ] || fail "--quiet printed rows"
echo "als-backlight.conf: read by the installed program, each setting, uncommented, taken"
echo "installed files of als-backlight: all in place"
