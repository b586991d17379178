"""A private system bus with a stand-in for logind: its manager answers GetSessionByPID with one
session and sends PrepareForSleep, and that session sends PropertiesChanged, when the test asks.
Programs reach it through DBUS_SYSTEM_BUS_ADDRESS."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

from netlab import wait_until

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# The stand-in itself, run on the bus: one command a line on its standard input.
SERVICE = r"""
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
SESSION = "/org/freedesktop/login1/session/lab"

class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION)

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, going):
        pass

class Session(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

manager = Manager(bus, "/org/freedesktop/login1")
session = Session(bus, SESSION)
name = dbus.service.BusName("org.freedesktop.login1", bus)
loop = GLib.MainLoop()

def command(source, condition):
    line = sys.stdin.readline().strip()
    if line == "inactive":
        session.PropertiesChanged("org.freedesktop.login1.Session", {"Active": dbus.Boolean(False)},
                                  dbus.Array([], signature="s"))
    elif line in ("sleep", "wake"):
        manager.PrepareForSleep(line == "sleep")
    else:
        loop.quit()
        return False
    print("sent", flush=True)
    return True

GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
print("ready", flush=True)
loop.run()
"""


class FakeLogind:
    def __enter__(self) -> "FakeLogind":
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="kvlogind-"))
        os.chmod(self.root, 0o755)  # the console's account connects to the socket in it
        socket = self.root / "system_bus_socket"
        (self.root / "bus.conf").write_text(BUS_CONFIG.format(socket=socket))
        self.bus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", str(self.root / "bus.conf")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = f"unix:path={socket}"
        assert wait_until(lambda: socket.exists() or self.bus.poll() is not None, timeout=10) and socket.exists()
        self.service = subprocess.Popen([sys.executable, "-c", SERVICE, self.address], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, start_new_session=True)
        assert self.service.stdout.readline().strip() == "ready"
        return self

    def send(self, command: str) -> None:
        """"inactive" (the session stops being the active one), "sleep" or "wake"."""
        self.service.stdin.write(command + "\n")
        self.service.stdin.flush()
        assert self.service.stdout.readline().strip() == "sent"

    def env(self) -> dict:
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.address}

    def __exit__(self, *_exc) -> None:
        for process in (self.service, self.bus):
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        for path in self.root.iterdir():
            path.unlink()
        self.root.rmdir()
