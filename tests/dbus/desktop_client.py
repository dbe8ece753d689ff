#!/usr/bin/python3
"""A client of the light sensor on the system bus, written the way desktops write theirs
(GNOME's power settings, for one): it watches the name net.hadess.SensorProxy, makes a GIO
proxy for it when it appears, claims the light sensor and follows the proxy's
g-properties-changed signal.

Usage: desktop_client.py [--no-claim]

One line on stdout for each thing it sees, flushed at once:
  appeared            the name has an owner (and the proxy is made)
  initial L H         the proxy's cached LightLevel and HasAmbientLight (true/false) then
  claimed             ClaimLight answered
  level L             a LightLevel that PropertiesChanged brought, in whole lux
  has-light true|false  a HasAmbientLight that PropertiesChanged brought
  released            ReleaseLight answered
  error TEXT          a call failed
  vanished            the name lost its owner
SIGUSR1 releases the light sensor, SIGUSR2 claims it again, SIGTERM or SIGINT ends it (0).
The bus is the one DBUS_SYSTEM_BUS_ADDRESS names.
"""
import signal
import sys

from gi.repository import Gio, GLib

NAME = "net.hadess.SensorProxy"
PATH = "/net/hadess/SensorProxy"
INTERFACE = "net.hadess.SensorProxy"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def whole(value):
    return "%d" % round(value)


class Client:
    def __init__(self, claim):
        self.claim = claim
        self.proxy = None
        self.loop = GLib.MainLoop()

    def appeared(self, connection, name, owner):
        say("appeared")
        self.proxy = Gio.DBusProxy.new_sync(connection, Gio.DBusProxyFlags.NONE, None, NAME,
                                            PATH, INTERFACE, None)
        self.proxy.connect("g-properties-changed", self.changed)
        level = self.proxy.get_cached_property("LightLevel")
        has = self.proxy.get_cached_property("HasAmbientLight")
        say("initial %s %s" % ("-" if level is None else whole(level.unpack()),
                               "-" if has is None else str(has.unpack()).lower()))
        if self.claim:
            self.call("ClaimLight", "claimed")

    def vanished(self, connection, name):
        if self.proxy is not None:
            say("vanished")
        self.proxy = None

    def changed(self, proxy, changed, invalidated):
        values = changed.unpack()
        if "HasAmbientLight" in values:
            say("has-light %s" % str(values["HasAmbientLight"]).lower())
        if "LightLevel" in values:
            say("level %s" % whole(values["LightLevel"]))

    def call(self, method, done):
        if self.proxy is None:
            say("error no proxy for %s" % method)
            return
        try:
            self.proxy.call_sync(method, None, Gio.DBusCallFlags.NONE, -1, None)
            say(done)
        except GLib.Error as e:
            say("error %s" % e.message)

    def run(self):
        Gio.bus_watch_name(Gio.BusType.SYSTEM, NAME, Gio.BusNameWatcherFlags.NONE,
                           self.appeared, self.vanished)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self.on_signal, "release")
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, self.on_signal, "claim")
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, self.on_signal, "quit")
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, self.on_signal, "quit")
        self.loop.run()
        return 0

    def on_signal(self, what):
        if what == "release":
            self.call("ReleaseLight", "released")
        elif what == "claim":
            self.call("ClaimLight", "claimed")
        else:
            self.loop.quit()
        return GLib.SOURCE_CONTINUE


if __name__ == "__main__":
    sys.exit(Client(claim="--no-claim" not in sys.argv[1:]).run())
