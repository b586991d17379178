"""plmxvpn's devices, in namespaces of the test's own: the control device refuses work until the
driver is ready and serves it after; a caller who is neither root nor in the product's group gets
no device, and a member of the group only the group's rows; the log device's records reach the
text log through the log service; ports opened with the vpn tool admit a peer that was reset.

The driver runs in the client namespace and in a mount namespace of its own, whose /etc/group
holds the product's group, so that the machine's own group file stays as it is.
"""
from __future__ import annotations

import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys

import pytest

import netlab
from netlab import wait_until
from logfiles import unfilled_slots
from test_driver import Driver, lab  # noqa: F401  (the lab fixture)
from test_logkeeper import LOG_PORT, NOTIFY_PORT, ROLLOVER_PORT

PRODUCT_GROUP = "korvell"
NOBODY = 65534

DEVICE_BUSY = 0xC00000A3  # not ready
ACCESS_DENIED = 0xC0000022


def control_code(function: int) -> int:
    return (0xCD14 << 16) | (function << 2)


STATS_DESCRIBE = control_code(0xC22)
VPN_DISABLE = control_code(0xC0C)
TUNNEL_FLUSH = control_code(0xC29)

# One open of a device and a list of requests on it, run as whoever the test chooses; prints the
# open's status, then each request's status and answer, as JSON.
DEVICE_CLIENT = r"""
import json, socket, struct, sys
path, requests = sys.argv[1], json.loads(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(path)
except OSError as error:
    print(json.dumps({"open": "refused", "errno": error.errno}))
    sys.exit(0)
opened = s.recv(8)
status = struct.unpack("<II", opened)[0] if len(opened) == 8 else None
answers = []
if status == 0:
    for code, data, room in requests:
        s.send(struct.pack("<III", 3, code, room) + bytes.fromhex(data))
        reply = s.recv(8 + room)
        got, count = struct.unpack("<II", reply[:8])
        answers.append([got, reply[8:8 + count].hex()])
print(json.dumps({"open": status, "answers": answers}))
"""


def describe_request(path: str, room: int = 8192) -> list:
    head = path.encode().ljust(64, b"\0") + struct.pack("<III", 0, room, 0)
    return [STATS_DESCRIBE, head.hex(), len(head) + room]


def on_device(driver: "DeviceDriver", device: str, requests: list, as_nobody: bool = False,
              in_group: bool = False) -> dict:
    kwargs = {}
    if as_nobody:
        kwargs = {"user": NOBODY, "group": NOBODY, "extra_groups": [driver.group_id] if in_group else []}
    result = subprocess.run([sys.executable, "-c", DEVICE_CLIENT, str(driver.run_dir / device),
                             json.dumps(requests)], capture_output=True, text=True, timeout=30, **kwargs)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def free_group_id() -> int:
    taken = {int(line.split(":")[2]) for line in pathlib.Path("/etc/group").read_text().splitlines()
             if line.count(":") >= 3}
    return next(gid for gid in range(4600, 5000) if gid not in taken)


class DeviceDriver(Driver):
    """The driver with the product's group in a group file of its own mount namespace."""

    def __init__(self, lab: netlab.Lab, install: pathlib.Path, startup_ms: int):
        super().__init__(lab, install, startup_ms)
        self.group_id = free_group_id()
        self.group_file = lab.root / "group"
        # The machine may have a group of that name already: the driver must find this one.
        others = [line for line in pathlib.Path("/etc/group").read_text().splitlines()
                  if line.split(":")[0] != PRODUCT_GROUP]
        self.group_file.write_text("\n".join(others) + f"\n{PRODUCT_GROUP}:x:{self.group_id}:\n")
        # The unprivileged caller must reach the sockets through the test's directories.
        for directory in (lab.root, install):
            directory.chmod(0o755)

    @property
    def run_dir(self) -> pathlib.Path:
        return self.install / "run"

    def launch(self) -> None:
        self.process = self.lab.start(
            self.lab.client, "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/group && exec "$1"', str(self.group_file), str(self.install / "plmxvpn"),
            env=self.env(), log="plmxvpn.log")

    def wait_ready(self) -> None:
        message = b""
        while b"READY=1" not in message:
            message = self.notify.recv(4096)

    def start(self) -> None:
        self.launch()
        self.wait_ready()


def make_driver(lab, stage, startup_ms: int = 0):  # noqa: F811
    return DeviceDriver(lab, lab.install_dir(stage), startup_ms)


@pytest.fixture
def driver(lab, stage):  # noqa: F811
    driver = make_driver(lab, stage)
    yield driver
    if driver.process is not None and driver.process.poll() is None:
        driver.signal(signal.SIGTERM)
    driver.close()


def test_the_control_device_refuses_work_until_the_driver_is_ready(lab, stage):  # noqa: F811
    driver = make_driver(lab, stage, startup_ms=3000)
    try:
        driver.launch()
        assert wait_until(lambda: (driver.run_dir / "VpnIoctl").exists(), timeout=10)
        early = on_device(driver, "VpnIoctl", [describe_request("Global")])
        assert early["open"] == 0, "opens work before readiness"
        assert early["answers"][0] == [DEVICE_BUSY, ""]

        driver.wait_ready()
        status, answer = on_device(driver, "VpnIoctl", [describe_request("Global")])["answers"][0]
        assert status == 0
        assert b"FirewallType" in bytes.fromhex(answer)
        assert driver.signal(signal.SIGTERM) == 0
        assert not (driver.run_dir / "VpnIoctl").exists(), "a stopped driver leaves no device behind"
    finally:
        if driver.process is not None and driver.process.poll() is None:
            driver.signal(signal.SIGTERM)
        driver.close()


def test_callers_outside_root_get_only_the_rows_and_devices_of_the_group(lab, driver):
    driver.start()
    outsider = on_device(driver, "VpnIoctl", [describe_request("Global")], as_nobody=True)
    assert outsider["open"] == "refused", outsider

    member = on_device(driver, "VpnIoctl",
                       [describe_request("Global"), [VPN_DISABLE, "", 0], [TUNNEL_FLUSH, "", 0]],
                       as_nobody=True, in_group=True)
    assert member["open"] == 0
    (served, answer), disable, flush = member["answers"]
    assert served == 0 and b"FirewallType" in bytes.fromhex(answer)
    assert disable[0] == ACCESS_DENIED and flush[0] == ACCESS_DENIED
    for device in ("Vpn", "VpnPacket", "VpnLog"):
        assert on_device(driver, device, [], as_nobody=True, in_group=True)["open"] == "refused", device

    # The refused disable changed nothing: the engine still resets an uncontacted peer.
    listener = listen(lab)
    assert connect_from_peer(lab) == "reset"
    listener.kill()


CONNECT = (
    "import socket\n"
    "s = socket.socket()\n"
    "s.bind(('192.0.2.9', 0))\n"
    "s.settimeout(5)\n"
    "try:\n"
    "    s.connect(('192.0.2.2', 7000)); print('connected')\n"
    "except ConnectionRefusedError:\n"
    "    print('reset')\n"
    "except OSError as e:\n"
    "    print('failed', e)\n"
)


def listen(lab):  # noqa: F811
    listener = lab.start(lab.client, "python3", "-c",
                         "import socket\n"
                         "s = socket.create_server(('0.0.0.0', 7000))\n"
                         "print('listening', flush=True)\n"
                         "while True:\n"
                         "    c, _ = s.accept(); c.close()\n", log="listener.log")
    assert wait_until(lambda: "listening" in (lab.root / "listener.log").read_text(errors="replace"))
    if "192.0.2.9" not in lab.wire.ip("-o", "addr", "show", "dev", "br0").stdout:
        lab.wire.ip("addr", "add", "192.0.2.9/24", "dev", "br0")
    return listener


def connect_from_peer(lab) -> str:  # noqa: F811
    return lab.wire.run("python3", "-c", CONNECT, check=False).stdout.strip()


def vpn(driver, *argv: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", "netns", "exec", driver.lab.client.name, str(driver.install / "vpn"), *argv],
                          env=driver.env(), capture_output=True, text=True, timeout=30)


def test_a_port_loaded_from_portcontrol_cf_admits_a_peer_that_was_reset(lab, driver):
    if not (driver.install / "vpn").exists():
        pytest.skip("the vpn tool is not built")
    driver.start()
    listener = listen(lab)
    assert connect_from_peer(lab) == "reset"
    (driver.install / "portcontrol.cf").write_text("# the lab's own server\nenable tcp 7000\n")
    loaded = vpn(driver, "portcontrol_load")
    assert loaded.returncode == 0, loaded.stderr
    assert connect_from_peer(lab) == "connected"
    listener.kill()


def test_a_dropped_segment_reaches_the_text_log_with_its_reason(lab, driver):
    if not (driver.install / "logkeeper").exists():
        pytest.skip("the log service is not built")
    driver.start()
    logkeeper = lab.start(lab.client, str(driver.install / "logkeeper"), env=driver.env(), log="logkeeper.out")
    text = driver.install / "logfile.txt"
    assert wait_until(lambda: text.exists() and b"logkeeperd" in text.read_bytes(), timeout=15), \
        (lab.root / "logkeeper.out").read_text(errors="replace")
    listener = listen(lab)
    assert connect_from_peer(lab) == "reset"
    lines = wait_until(lambda: [line for line in text.read_text(errors="replace").splitlines()
                                if "address=192.0.2.9" in line], timeout=15)
    assert lines, text.read_text(errors="replace")[-3000:]
    assert "reset" in lines[0] and "service port=7000" in lines[0] and "flag=SYN" in lines[0], lines
    assert "interface=192.0.2.2" in lines[0], "the interface address is written in network order"
    assert not unfilled_slots(text.read_text(errors="replace")), unfilled_slots(text.read_text(errors="replace"))
    listener.kill()
    logkeeper.send_signal(signal.SIGTERM)


# Holds the packet device open, as a proxy does, with one logged connection of the connection
# database, of the service "lab" (192.0.2.9:5000 to 192.0.2.2:7000, answered from 192.0.2.1:5353),
# and prints the status of the request. It ends when its standard input closes; a driver that does
# not answer in time ends it with a traceback, so that the test fails instead of waiting.
LOGGED_CONNECTION = r"""
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.settimeout(10)
assert struct.unpack("<II", s.recv(8))[0] == 0
ip = socket.inet_aton
def side(src, dst, sport, dport, proto):
    return ip(src) + ip(dst) + struct.pack(">HH", sport, dport) + bytes(6) + bytes([proto, 0])
LOGGED = 2
record = (side("192.0.2.1", "192.0.2.2", 5353, 0, 17) + side("192.0.2.9", "192.0.2.2", 5000, 7000, 17) +
          ip("192.0.2.2") + ip("192.0.2.2") + bytes(32) + struct.pack("<III", LOGGED, 30, 0) +
          b"lab".ljust(32, b"\0") + struct.pack("<II", 0, 0))
s.send(struct.pack("<III", 3, (0xCD14 << 16) | (0xC39 << 2), 132) + record)
print(struct.unpack("<I", s.recv(8 + 132)[:4])[0], flush=True)
sys.stdin.read()
"""

# An operator's text client of a control server: sends each line and prints each answer line.
TEXT_CLIENT = r"""
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
f = c.makefile("rb")
for line in sys.argv[2:]:
    c.sendall(line.encode() + b"\r\n")
    print(f.readline().decode().rstrip("\r\n"), flush=True)
"""

STATSD_PORT = 4800


def loopback_listeners(pid: int) -> set[int]:
    """The TCP ports on 127.0.0.1 on which the process listens."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        target = os.readlink(fd) if fd.is_symlink() else ""
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for line in pathlib.Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        address, port = fields[1].split(":")
        if fields[3] == "0A" and address == "0100007F" and fields[9] in inodes:
            ports.add(int(port, 16))
    return ports


def test_the_log_service_publishes_a_connection_to_the_statistics_daemon_and_an_operator_ends_it(lab, stage):
    """With publishing on, a logged connection of the driver reaches the log service, which
    registers a block with the statistics daemon, publishes the connection's record in a slot and
    registers the connection with its control server. An operator's text client lists it and
    ends it; the driver drops it, and its slot is ended for the daemon. At the service's stop
    its blocks say so and their names go."""
    driver = make_driver(lab, stage)
    if not (driver.install / "logkeeper").exists():
        pytest.skip("the log service is not built")
    registry = driver.install / "registry.cf"
    # Without PreventNonIp the engine stays a firewall, which keeps a connection database.
    registry.write_text("".join(line for line in registry.read_text().splitlines(keepends=True)
                                if "PreventNonIp" not in line))
    config = driver.install / "config.cf"
    config.write_text("".join(line for line in config.read_text().splitlines(keepends=True)
                              if not line.startswith("statsd=")) +
                      f"statsd=1\nport.tervane-statsd={STATSD_PORT}\n")
    try:
        driver.start()
        enable = control_code(0xC0D)
        assert on_device(driver, "VpnIoctl", [[enable, "", 0]])["answers"][0][0] == 0
        standin_log = lab.root / "statsd.log"
        lab.start(lab.client, sys.executable, str(pathlib.Path(__file__).parent / "statsd_standin.py"),
                  "--port", str(STATSD_PORT), "--run-dir", str(driver.run_dir), log="statsd.log")
        assert wait_until(lambda: "listening" in standin_log.read_text(errors="replace"))
        logkeeper = lab.start(lab.client, str(driver.install / "logkeeper"), env=driver.env(),
                              log="logkeeper.out")
        text = driver.install / "logfile.txt"
        assert wait_until(lambda: text.exists() and b"logkeeperd" in text.read_bytes(), timeout=15), \
            (lab.root / "logkeeper.out").read_text(errors="replace")

        holder = subprocess.Popen(["ip", "netns", "exec", lab.client.name, sys.executable, "-c", LOGGED_CONNECTION,
                                   str(driver.run_dir / "VpnPacket")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().strip() == "0"
            registered = wait_until(lambda: [line.split() for line in standin_log.read_text().splitlines()
                                             if line.startswith("registered")], timeout=15)
            assert registered, standin_log.read_text() + (lab.root / "logkeeper.out").read_text(errors="replace")
            name, pid = registered[0][1], int(registered[0][2])
            assert name == f"stats-{pid}-0.tmp" and pid == logkeeper.pid

            from statsd_standin import ACCOUNTED, ENDED, SERVICE_COPY, Block
            block = Block(str(driver.run_dir / name))
            header = block.header()
            assert header["magic"] == b"STAT" and header["version"] == 1 and header["process"] == pid
            assert header["first_id"] == 5000 and header["slots"] == 208  # 200, rounded up to 16
            slots = wait_until(lambda: block.slots_in(ACCOUNTED), timeout=15)
            assert slots, [block.state(i) for i in range(16)]
            published = block.slot(slots[0])
            endpoints = {published[16 + 16 * i + 4:16 + 16 * i + 8] for i in range(4)}
            assert socket.inet_aton("192.0.2.9") in endpoints, published[:96].hex()
            assert block.text(slots[0], SERVICE_COPY) == "lab", published[SERVICE_COPY:SERVICE_COPY + 4].hex()

            port = wait_until(lambda: loopback_listeners(logkeeper.pid) - {LOG_PORT, NOTIFY_PORT, ROLLOVER_PORT},
                              timeout=10)
            assert len(port) == 1, port
            port = port.pop()
            listed = lab.client.run(sys.executable, "-c", TEXT_CLIENT, str(port), "LIST", "CONCOUNT",
                                    check=False)
            assert listed.returncode == 0, listed.stderr
            ids, concount = listed.stdout.splitlines()
            assert len(ids.split()) == 1 and int(ids.split()[0]) >> 16 == port and concount == "0", listed.stdout
            killed = lab.client.run(sys.executable, "-c", TEXT_CLIENT, str(port), f"KILL {ids.split()[0]}",
                                    check=False)
            assert killed.stdout.strip() == "OK", killed

            # The driver drops the connection and tells the log service, which ends its record.
            assert wait_until(lambda: block.state(slots[0]) == ENDED, timeout=15), block.state(slots[0])
            assert block.end_seconds(slots[0]) != 0
            again = lab.client.run(sys.executable, "-c", TEXT_CLIENT, str(port), "LIST", check=False)
            assert again.stdout.strip() == "", again.stdout
        finally:
            holder.stdin.close()
            holder.wait(timeout=10)

        logkeeper.send_signal(signal.SIGTERM)
        assert logkeeper.wait(timeout=20) == 0
        assert block.header()["process"] == 0
        assert not (driver.run_dir / name).exists()
    finally:
        if driver.process is not None and driver.process.poll() is None:
            driver.signal(signal.SIGTERM)
        driver.close()


def test_the_units_are_valid_for_systemd_with_the_installed_programs(stage, tmp_path):
    if not all((stage / program).exists() for program in ("plmxvpn", "corvexsvc")):
        pytest.skip("the programs of the units are not built")
    units = pathlib.Path(__file__).resolve().parents[2] / "dist" / "units"
    for unit in ("plmxvpn.service", "corvexsvc.service"):
        text = (units / unit).read_text().replace("/usr/lib/korvell-vpn", str(stage))
        (tmp_path / unit).write_text(text)
    checked = subprocess.run(["systemd-analyze", "verify", "--man=no", "plmxvpn.service", "corvexsvc.service"],
                             cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0 and checked.stderr == "", checked.stderr
