#!/usr/bin/python3
"""Checks the service of net.hadess.SensorProxy on the system bus against the interface's
published description, not against our own code: the interface's reference manual, which
Debian's iio-sensor-proxy installs as gtk-doc HTML. Where the manual is installed it is read,
and the transcription below must agree with it; elsewhere the transcription stands in for it.

Checked: the object's introspection (the interface, its methods without arguments, its
properties with their types and access, no signals of its own; Properties, Introspectable
and Peer beside it), every property's type and value from GetAll and Get (the absent
sensors as a machine without them answers), and that each method answers a call without
arguments.

Usage: interface_check.py [--manual FILE] [--light true|false] [--level LUX] [--need-manual]
  --manual FILE   the manual's page of the interface (default: where Debian installs it)
  --light         what HasAmbientLight must read
  --level LUX     what LightLevel must read, rounded to whole lux
  --need-manual   fail when the manual is not installed
Prints one line per disagreement and exits 1, or a summary and exits 0. The bus is the one
DBUS_SYSTEM_BUS_ADDRESS names.
"""
import argparse
import html
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

from gi.repository import Gio, GLib

NAME = "net.hadess.SensorProxy"
PATH = "/net/hadess/SensorProxy"
INTERFACE = "net.hadess.SensorProxy"
MANUAL = "/usr/share/gtk-doc/html/iio-sensor-proxy/gdbus-net.hadess.SensorProxy.html"

# The reference manual's synopsis of net.hadess.SensorProxy, as written there: its methods
# take and give nothing ("ClaimLight ();"), and its properties are "NAME readable TYPE".
PUBLISHED_METHODS = [
    "ClaimAccelerometer", "ReleaseAccelerometer", "ClaimLight", "ReleaseLight",
    "ClaimProximity", "ReleaseProximity",
]
PUBLISHED_PROPERTIES = {
    "HasAccelerometer": ("b", "readable"),
    "AccelerometerOrientation": ("s", "readable"),
    "HasAmbientLight": ("b", "readable"),
    "LightLevelUnit": ("s", "readable"),
    "LightLevel": ("d", "readable"),
    "HasProximity": ("b", "readable"),
    "ProximityNear": ("b", "readable"),
}
# The values the manual lists for the two string properties.
ORIENTATIONS = {"undefined", "normal", "bottom-up", "left-up", "right-up"}
UNITS = {"lux", "vendor"}
# Where a sensor is absent: no accelerometer (and so no orientation), no proximity sensor
# (and so nothing near).
ABSENT = {
    "HasAccelerometer": False,
    "AccelerometerOrientation": "undefined",
    "HasProximity": False,
    "ProximityNear": False,
}
# How introspection data writes the manual's access words.
ACCESS = {"readable": "read", "writable": "write", "readwrite": "readwrite"}
STANDARD = ["org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
            "org.freedesktop.DBus.Peer"]

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text)


def read_manual(path):
    """The methods and properties of the manual's page, from its text without the markup."""
    with open(path, encoding="utf-8") as f:
        text = html.unescape(re.sub(r"<[^>]+>", "", f.read()))
    methods, properties = [], {}
    for line in text.splitlines():
        method = re.fullmatch(r"\s*([A-Za-z]\w*)\s*\(\);\s*", line)
        if method and method.group(1) not in methods:
            methods.append(method.group(1))
        prop = re.fullmatch(r"\s*([A-Za-z]\w*)\s+(readable|writable|readwrite)\s+(\S+)\s*", line)
        if prop:
            properties[prop.group(1)] = (prop.group(3), prop.group(2))
    return methods, properties


def published(manual, need_manual):
    if manual and os.path.exists(manual):
        methods, properties = read_manual(manual)
        if not methods or not properties:
            fail("no methods or no properties found in %s" % manual)
        if sorted(methods) != sorted(PUBLISHED_METHODS):
            fail("the transcription's methods %s are not the manual's %s"
                 % (sorted(PUBLISHED_METHODS), sorted(methods)))
        if properties != PUBLISHED_PROPERTIES:
            fail("the transcription's properties %s are not the manual's %s"
                 % (PUBLISHED_PROPERTIES, properties))
        print("published description: %s (%d methods, %d properties)"
              % (manual, len(methods), len(properties)))
        return methods, properties
    if need_manual:
        fail("the reference manual is not installed at %s" % manual)
    print("published description: the transcription in this script (no manual at %s)" % manual)
    return PUBLISHED_METHODS, PUBLISHED_PROPERTIES


def call(connection, interface, member, parameters=None, reply_type=None):
    return connection.call_sync(NAME, PATH, interface, member, parameters,
                                None if reply_type is None else GLib.VariantType(reply_type),
                                Gio.DBusCallFlags.NONE, 10000, None)


def check_introspection(connection, methods, properties):
    xml = call(connection, "org.freedesktop.DBus.Introspectable", "Introspect", None,
               "(s)").unpack()[0]
    node = ElementTree.fromstring(xml)
    interfaces = {i.get("name"): i for i in node.findall("interface")}
    for name in [INTERFACE] + STANDARD:
        if name not in interfaces:
            fail("introspection lists no interface %s" % name)
    ours = interfaces.get(INTERFACE)
    if ours is None:
        return
    found = {m.get("name"): m for m in ours.findall("method")}
    if sorted(found) != sorted(methods):
        fail("methods %s, published %s" % (sorted(found), sorted(methods)))
    for name, method in found.items():
        args = [(a.get("direction", "in"), a.get("type")) for a in method.findall("arg")]
        if args:
            fail("method %s has arguments %s; published with none" % (name, args))
    props = {p.get("name"): (p.get("type"), p.get("access")) for p in ours.findall("property")}
    if sorted(props) != sorted(properties):
        fail("properties %s, published %s" % (sorted(props), sorted(properties)))
    for name, (type_, access) in properties.items():
        if name in props and props[name] != (type_, ACCESS[access]):
            fail("property %s is %s, published %s %s" % (name, props[name], type_, access))
    signals = [s.get("name") for s in ours.findall("signal")]
    if signals:
        fail("signals %s on %s; published with none" % (signals, INTERFACE))


def check_values(connection, properties, light, level):
    values = call(connection, "org.freedesktop.DBus.Properties", "GetAll",
                  GLib.Variant("(s)", (INTERFACE,)), "(a{sv})").get_child_value(0)
    got = {}
    for i in range(values.n_children()):
        entry = values.get_child_value(i)
        got[entry.get_child_value(0).get_string()] = entry.get_child_value(1).get_variant()
    for name, (type_, _) in properties.items():
        if name not in got:
            fail("GetAll has no %s" % name)
            continue
        if got[name].get_type_string() != type_:
            fail("%s is of type %s, published %s" % (name, got[name].get_type_string(), type_))
        one = call(connection, "org.freedesktop.DBus.Properties", "Get",
                   GLib.Variant("(ss)", (INTERFACE, name)), "(v)").unpack()[0]
        if one != got[name].unpack():
            fail("Get %s gives %r, GetAll %r" % (name, one, got[name].unpack()))
    value = {name: v.unpack() for name, v in got.items()}
    for name, expected in ABSENT.items():
        if name in value and value[name] != expected:
            fail("%s is %r; a machine without that sensor answers %r" % (name, value[name],
                                                                         expected))
    if value.get("AccelerometerOrientation") not in ORIENTATIONS:
        fail("AccelerometerOrientation %r is none of %s" % (value.get("AccelerometerOrientation"),
                                                            sorted(ORIENTATIONS)))
    if value.get("LightLevelUnit") not in UNITS:
        fail("LightLevelUnit %r is none of %s" % (value.get("LightLevelUnit"), sorted(UNITS)))
    if light is not None and value.get("HasAmbientLight") != light:
        fail("HasAmbientLight is %r, expected %r" % (value.get("HasAmbientLight"), light))
    if level is not None and round(value.get("LightLevel", -1)) != level:
        fail("LightLevel is %r, expected %d" % (value.get("LightLevel"), level))
    print("properties: %s" % ", ".join("%s=%r" % kv for kv in sorted(value.items())))


def check_calls(connection, methods):
    # Claims first, then their releases, so that each release has its claim.
    for name in sorted(methods, key=lambda m: (not m.startswith("Claim"), m)):
        try:
            call(connection, INTERFACE, name, None, "()")
        except GLib.Error as e:
            fail("%s() failed: %s" % (name, e.message))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manual", default=MANUAL)
    parser.add_argument("--light", choices=["true", "false"])
    parser.add_argument("--level", type=int)
    parser.add_argument("--need-manual", action="store_true")
    args = parser.parse_args()
    methods, properties = published(args.manual, args.need_manual)
    connection = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    owner = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner",
                                 GLib.Variant("(s)", (NAME,)), GLib.VariantType("(s)"),
                                 Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
    print("service: %s owned by %s" % (NAME, owner))
    check_introspection(connection, methods, properties)
    check_values(connection, properties, None if args.light is None else args.light == "true",
                 args.level)
    check_calls(connection, methods)
    if failures:
        print("%d disagreement(s) with the published description" % len(failures))
        return 1
    print("agrees with the published description")
    return 0


if __name__ == "__main__":
    sys.exit(main())
