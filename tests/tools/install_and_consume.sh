#!/bin/bash
# Installs a build into a temporary prefix, then builds and runs the example consumer against
# it twice, through the CMake package and through pkg-config, and runs the installed
# als-monitor, which must load the installed library, and the installed daemon's programs;
# checks the daemon's systemd unit (with systemd-analyze verify, where it is installed).
# Usage: install_and_consume.sh CMAKE BUILD_DIR CONSUMER_SOURCE_DIR
set -euo pipefail

cmake=$1
build=$2
consumer=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/orel-als-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }

# Every piece in its usual place; the library directory is whatever the build chose, and the
# libraries are in a folder of their own below it. Nothing of them is left on the loader's
# path, where an unversioned liborel-als.so does not belong.
pc=$(find "$prefix" -name orel-als.pc -path '*/pkgconfig/*' | head -n 1)
[[ -n "$pc" ]] || fail "no orel-als.pc under $prefix"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/orel-als/liborel-als.so" "$libdir/orel-als/libals_platform.so" \
         "$libdir/orel-als/libals_host_service.so" \
         "$libdir/cmake/orel-als/orel-als-config.cmake" \
         "$libdir/cmake/orel-als/orel-als-config-version.cmake" \
         "$libdir/pkgconfig/orel-als-host.pc" \
         "$prefix/include/orel-als/NativeLightSensor.h" \
         "$prefix/include/orel-als/platform/platform/properties.h" \
         "$prefix/include/orel-als/platform/sensor/ISensorServer.h" \
         "$prefix/include/orel-als/host/HostSensorService.h" \
         "$prefix/include/orel-als/host/WholeLux.h" \
         "$prefix/bin/als-monitor" "$prefix/bin/als-backlight" "$prefix/bin/als-sensord" \
         "$prefix/bin/als-sensorctl" "$prefix/share/man/man1/als-backlight.1" \
         "$prefix/lib/systemd/system/als-sensord.service" \
         "$prefix/lib/systemd/system/als-sensord.socket" "$prefix/lib/sysusers.d/als-sensord.conf"; do
    [[ -e "$f" ]] || fail "not installed: ${f#$prefix/}"
done

stray=$(find "$libdir" -maxdepth 1 -name '*.so*')
[[ -z "$stray" ]] || fail "libraries outside the private folder: $stray"

build_and_run() {
    local name=$1; shift
    "$cmake" -S "$consumer" -B "$work/$name" "$@" > "$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; fail "$name: configure"; }
    "$cmake" --build "$work/$name" >> "$work/$name.log" 2>&1 ||
        { cat "$work/$name.log" >&2; fail "$name: build"; }
    local out
    out=$(timeout 20 "$work/$name/als-consumer" 2> "$work/$name.err") ||
        { cat "$work/$name.err" >&2; fail "$name: run"; }
    [[ "$out" == "OK 321 lux" ]] || fail "$name: printed '$out'"
    # The consumer must have used the installed library, not the build tree's.
    if ldd "$work/$name/als-consumer" | grep -q "$build/liborel-als"; then
        fail "$name: linked the build tree's library"
    fi
    echo "$name: $out"
}

build_and_run find-package -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF

if command -v pkg-config > /dev/null; then
    PKG_CONFIG_PATH="$libdir/pkgconfig" build_and_run pkg-config -DCONSUMER_USE_PKGCONFIG=ON
else
    # Where scripts/test installed the test packages, one missing is a fault of the installer.
    [[ -z "${ALS_TESTS_HAVE_PACKAGES:-}" ]] || fail "pkg-config is not installed"
    echo "pkg-config is not installed: the pkg-config half is skipped" >&2
    skipped=1
fi

# The installed program finds the installed library beside it.
err=$(timeout 20 "$prefix/bin/als-monitor" --count 3 --rate 50 2>&1 > "$work/monitor.out") ||
    { echo "$err" >&2; fail "installed als-monitor"; }
grep -q "library $prefix/bin/../${libdir#"$prefix/"}/orel-als/liborel-als.so" <<< "$err" ||
    { echo "$err" >&2; fail "als-monitor loaded another library"; }
[[ $(wc -l < "$work/monitor.out") -eq 3 ]] || fail "installed als-monitor: $(cat "$work/monitor.out")"
echo "installed als-monitor: 3 readings"

# The daemon's programs and als-backlight run from the install, with the installed libraries.
for program in als-sensord als-sensorctl als-backlight; do
    out=$(timeout 20 "$prefix/bin/$program" --help 2>&1) || { echo "$out" >&2; fail "$program --help"; }
    grep -q "^Usage: $program" <<< "$out" || { echo "$out" >&2; fail "$program --help printed no usage"; }
done
echo "installed als-sensord, als-sensorctl and als-backlight: --help runs"

# The unit starts the installed daemon on the library's default socket, as its own user from
# the start, with the sockets its socket unit makes and passes to it.
unit=$prefix/lib/systemd/system/als-sensord.service
socket=$prefix/lib/systemd/system/als-sensord.socket
for line in "ExecStart=$prefix/bin/als-sensord --socket /run/orel-als/sensorservice " \
            "Requires=als-sensord.socket" "Also=als-sensord.socket" \
            "Restart=on-failure" "Type=simple" \
            "User=als-sensord" "Group=orel-als" "ProtectSystem=strict" "ProtectHome=yes" \
            "NoNewPrivileges=yes" "PrivateTmp=yes" "RestrictAddressFamilies=AF_UNIX"; do
    grep -q "^$line" "$unit" || { cat "$unit" >&2; fail "the unit has no line '$line'"; }
done
! grep -q "^User=root\|^RuntimeDirectory=" "$unit" || fail "the service runs as root or makes the sockets' folder"
# Both sockets, in the order the daemon takes them, its user's, for the group orel-als.
for line in "ListenSequentialPacket=/run/orel-als/sensorservice$" \
            "ListenSequentialPacket=/run/orel-als/sensorservice.ctl$" \
            "SocketUser=als-sensord$" "SocketGroup=orel-als$" "SocketMode=0660$" \
            "DirectoryMode=0755$" "WantedBy=sockets.target$"; do
    grep -q "^$line" "$socket" || { cat "$socket" >&2; fail "the socket unit has no line '$line'"; }
done
[[ $(grep -c "^Listen" "$socket") -eq 2 ]] || fail "the socket unit makes other sockets than the two"
source "$(dirname "${BASH_SOURCE[0]}")/../support/units.sh"
verify_unit "$prefix" "$unit" als-sensord
verify_unit "$prefix" "$socket" als-sensord

[[ -z "${skipped:-}" ]] || exit 77
