"""A scripted stand-in for NetworkManager's dial-up objects on a private bus: the connection
profiles of a JSON script, ActivateConnection and DeactivateConnection, active connections with a
modem device and an IPv4 configuration, and each call it takes appended to a journal file.

Script: {"devices": [...], "connections": [{"id", "type", "number", "username", "password", "password_flags",
"address", "device", "linger", "step", "notices", "connected", "dial": "connect" | "fail" | "hang" | "vanish" | "deny"
or a list of them}]}. A dial moves through the device's states every `step` milliseconds (STEP_MS by default);
"fail" ends deactivated, "hang" stays activating, "vanish" comes up but is never listed among the active connections,
"deny" is refused as a caller without the right would be. A list gives the outcome of each dial in turn, its last one
repeated. A profile "connected": true is up when the stand-in starts; "connected": "activating" is being dialled
then, and goes on as its first dial outcome says. The modems are ttyUSB0, each `device` a profile names and the
script's "devices"; a profile that names none can be dialled on any of them. As NetworkManager does, a dial goes to
its own device, else to a free modem, else to the first one, and takes that device over from the call that holds it.
Drop(id) (interface org.korvell.Test) ends an active call as a lost line does. A call that ends stays on the bus for
`linger` steps (deactivating after DeactivateConnection, deactivated after a drop) before it is gone ("Gone ID" in
the journal). Each change of a call's state is told by its StateChanged signal, unless its profile has "notices":
false.

Usage: nm_standin.py BUS_ADDRESS SCRIPT JOURNAL"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NM = "org.freedesktop.NetworkManager"
PROPS = "org.freedesktop.DBus.Properties"
STEP_MS = 30


def journal(text):
    with open(sys.argv[3], "a") as out:
        out.write(text + "\n")


class Object(dbus.service.Object):
    interface = ""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = dbus.ObjectPath(path)
        self.props = {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name not in self.props:
            raise dbus.exceptions.DBusException("no property " + name, name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props


class Profile(Object):
    def __init__(self, bus, index, spec):
        super().__init__(bus, f"/org/freedesktop/NetworkManager/Settings/{index}")
        self.spec = spec
        self.settings = {"connection": {"id": spec["id"], "type": spec["type"], "uuid": f"uuid-{index}"},
                         "ppp": {"lcp-echo-interval": dbus.Int32(30)}}
        if "device" in spec:
            self.settings["connection"]["interface-name"] = spec["device"]
        self.dials = 0
        section = "gsm" if spec["type"] == "bluetooth" else spec["type"]
        self.section = section
        values = {k: spec[k] for k in ("number", "username") if k in spec}
        values["password-flags"] = dbus.UInt32(spec.get("password_flags", 0))
        self.settings[section] = values
        if "address" in spec:
            self.settings["ipv4"] = {"method": "manual", "address-data": dbus.Array(
                [{"address": spec["address"], "prefix": dbus.UInt32(24)}], signature="a{sv}")}
        self.secret = spec.get("password", "")

    @dbus.service.method(NM + ".Settings.Connection", out_signature="a{sa{sv}}")
    def GetSettings(self):
        return self.settings

    @dbus.service.method(NM + ".Settings.Connection", in_signature="s", out_signature="a{sa{sv}}")
    def GetSecrets(self, section):
        if section != self.section or self.settings[section]["password-flags"] != 0:
            return {}
        return {section: {"password": self.secret}}

    def take(self, method, settings):
        if self.section in ("pppoe", "adsl") and "number" in settings.get(self.section, {}):
            raise dbus.exceptions.DBusException(f"{self.section}.number: unknown property",
                                                name=NM + ".Settings.InvalidProperty")
        journal(method + " " + self.spec["id"] + " " +
                " ".join(f"{k}={settings[self.section][k]}" for k in sorted(settings[self.section])))
        journal("kept " + " ".join(sorted(settings)) + " " + " ".join(sorted(settings["ppp"])))
        section = dict(settings[self.section])
        if "password" in section:
            self.secret = str(section.pop("password"))
        self.settings = {k: dict(v) for k, v in settings.items()}
        self.settings[self.section] = section

    @dbus.service.method(NM + ".Settings.Connection", in_signature="a{sa{sv}}")
    def Update(self, settings):
        self.take("Update", settings)

    @dbus.service.method(NM + ".Settings.Connection", in_signature="a{sa{sv}}")
    def UpdateUnsaved(self, settings):
        self.take("UpdateUnsaved", settings)


class Settings(Object):
    def __init__(self, bus, profiles):
        super().__init__(bus, "/org/freedesktop/NetworkManager/Settings")
        self.profiles = profiles

    @dbus.service.method(NM + ".Settings", out_signature="ao")
    def ListConnections(self):
        return [p.path for p in self.profiles]


class Device(Object):
    def __init__(self, bus, index, interface, profiles):
        super().__init__(bus, f"/org/freedesktop/NetworkManager/Devices/{index}")
        self.props = {"Interface": interface, "DeviceType": dbus.UInt32(8), "State": dbus.UInt32(30),
                      "AvailableConnections": dbus.Array(
                          [p.path for p in profiles if p.spec.get("device", interface).lower() == interface.lower()],
                          signature="o")}
        self.holder = None

    def free(self):
        return self.props["State"] == 30


class Ip4Config(Object):
    def __init__(self, bus, index):
        super().__init__(bus, f"/org/freedesktop/NetworkManager/IP4Config/{index}")
        self.props = {"Gateway": "10.64.0.1",
                      "AddressData": dbus.Array([{"address": "10.64.0.2", "prefix": dbus.UInt32(32)}],
                                                signature="a{sv}")}


class Active(Object):
    def __init__(self, bus, index, profile, device, config):
        super().__init__(bus, f"/org/freedesktop/NetworkManager/ActiveConnection/{index}")
        self.profile, self.device, self.config = profile, device, config
        self.props = {"Id": profile.spec["id"], "Connection": profile.path, "State": dbus.UInt32(1),
                      "Devices": dbus.Array([device.path], signature="o"), "Ip4Config": dbus.ObjectPath("/")}

    @dbus.service.signal(NM + ".Connection.Active", signature="uu")
    def StateChanged(self, state, reason):
        pass

    def move(self, active, device):
        if self.props["State"] != active and self.profile.spec.get("notices", True):
            self.StateChanged(dbus.UInt32(active), dbus.UInt32(0))
        self.props["State"] = dbus.UInt32(active)
        if self.device.holder is self:  # a call that has lost its device no longer moves it
            self.device.props["State"] = dbus.UInt32(device)
        if active == 2:
            self.props["Ip4Config"] = self.config.path


class Manager(Object):
    def __init__(self, bus, profiles, devices):
        super().__init__(bus, "/org/freedesktop/NetworkManager")
        self.bus, self.profiles, self.active, self.count = bus, profiles, [], 0
        names = ["ttyUSB0"] + list(devices) + [p.spec["device"] for p in profiles if "device" in p.spec]
        interfaces = {}
        for name in names:  # interface names compare without regard to case
            interfaces.setdefault(name.lower(), name)
        self.devices = [Device(bus, i + 1, name, profiles) for i, name in enumerate(interfaces.values())]
        self.props = {"ActiveConnections": dbus.Array([], signature="o"),
                      "Devices": dbus.Array([d.path for d in self.devices], signature="o")}
        for profile in profiles:
            if profile.spec.get("connected") == "activating":
                self.start(profile, self.outcome(profile))
            elif profile.spec.get("connected"):
                self.start(profile, quiet=True)

    def outcome(self, profile):
        """How the profile's next dial goes."""
        outcomes = profile.spec.get("dial", "connect")
        if isinstance(outcomes, str):
            outcomes = [outcomes]
        profile.dials += 1
        return outcomes[min(profile.dials - 1, len(outcomes) - 1)]

    def publish(self):
        self.props["ActiveConnections"] = dbus.Array([a.path for a in self.active], signature="o")

    def device_for(self, profile):
        able = [d for d in self.devices if profile.path in d.props["AvailableConnections"]]
        return next((d for d in able if d.free()), able[0])

    def start(self, profile, outcome="connect", quiet=False):
        self.count += 1
        device = self.device_for(profile)
        call = Active(self.bus, self.count, profile, device, Ip4Config(self.bus, self.count))
        if quiet:
            device.holder = call
            self.active.append(call)
            self.publish()
            call.move(2, 100)
            return call
        for other in [a for a in self.active if a.device is device and not getattr(a, "ended", False)]:
            journal("Taken " + other.profile.spec["id"])
            self.end(other)
        device.holder = call
        if outcome != "vanish":
            self.active.append(call)
            self.publish()
        steps = [(1, 40), (1, 50), (1, 60), (1, 70), (1, 80)]
        steps += {"connect": [(2, 100)], "vanish": [(2, 100)], "fail": [(4, 120)], "hang": []}[outcome]
        step = profile.spec.get("step", STEP_MS)
        for n, (active, device) in enumerate(steps):
            GLib.timeout_add((n + 1) * step, self.later(call, active, device))
        if outcome == "fail":
            GLib.timeout_add((len(steps) + 2) * step, self.remover(call))
        if outcome == "vanish":
            GLib.timeout_add((len(steps) + 20) * step, self.remover(call))
        return call

    def later(self, call, active, device):
        def run():
            if not getattr(call, "ended", False):
                call.move(active, device)
            return False
        return run

    def remover(self, call):
        def run():
            self.gone(call)
            return False
        return run

    def end(self, call, active=4, device=30):
        """The call ends: gone at once, or after its profile's linger in the state given."""
        if getattr(call, "ended", False):
            return
        call.ended = True
        call.move(active, device)
        linger = call.profile.spec.get("linger", 0)
        if linger:
            GLib.timeout_add(linger * STEP_MS, self.remover(call))
        else:
            self.gone(call)

    def gone(self, call):
        if getattr(call, "removed", False):
            return
        call.ended = call.removed = True
        call.move(4, 30)
        if call in self.active:
            self.active.remove(call)
            self.publish()
        if call.profile.spec.get("linger", 0):
            journal("Gone " + call.profile.spec["id"])
        call.remove_from_connection()

    @dbus.service.method(NM, in_signature="ooo", out_signature="o")
    def ActivateConnection(self, connection, device, specific):
        profile = next((p for p in self.profiles if p.path == connection), None)
        if profile is None:
            raise dbus.exceptions.DBusException("unknown connection", name=NM + ".UnknownConnection")
        journal("ActivateConnection " + profile.spec["id"])
        outcome = self.outcome(profile)
        if outcome == "deny":
            raise dbus.exceptions.DBusException("not authorized to control networking",
                                                name=NM + ".PermissionDenied")
        return self.start(profile, outcome).path

    @dbus.service.method(NM, in_signature="o")
    def DeactivateConnection(self, path):
        call = next((a for a in self.active if a.path == path), None)
        if call is None:
            raise dbus.exceptions.DBusException("not active", name=NM + ".ConnectionNotActive")
        journal("DeactivateConnection " + call.profile.spec["id"])
        self.end(call, 3, 110)

    @dbus.service.method("org.korvell.Test", in_signature="s")
    def Drop(self, entry):
        for call in [a for a in self.active if a.profile.spec["id"] == entry and not getattr(a, "ended", False)]:
            journal("Drop " + entry)
            self.end(call)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    with open(sys.argv[2]) as source:
        script = json.load(source)
    profiles = [Profile(bus, i + 1, spec) for i, spec in enumerate(script["connections"])]
    keep = [Settings(bus, profiles), Manager(bus, profiles, script.get("devices", []))]
    name = dbus.service.BusName(NM, bus)
    journal("ready")
    GLib.MainLoop().run()
    del keep, name


if __name__ == "__main__":
    main()
