"""plmxvpn on a real adapter, in namespaces of the test's own: a host behind the driver works as
before (ping, a DHCP lease, DNS, IPv6, bulk TCP through 1% loss) while the engine's port control resets an
uncontacted peer, adapters are followed as they come, change and go, an MTU reduction lowers
the link's MTU, and every way of stopping leaves or mends the adapter.

The peer is the wire namespace's bridge (192.0.2.1, fd00:77::1); loss is put on that bridge
with nftables. The driver runs only inside the client namespace.
"""
from __future__ import annotations

import contextlib
import hashlib
import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import textwrap

import pytest

import netlab
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, wait_until

PEER6 = "fd00:77::1"
CLIENT6 = "fd00:77::2"
BULK_BYTES = 20 * 1024 * 1024
LOSS = textwrap.dedent("""
    table bridge kvloss {
        chain in { type filter hook input priority 0; numgen random mod 100 0 counter drop; }
        chain out { type filter hook output priority 0; numgen random mod 100 0 counter drop; }
    }
""")

# Runs in a namespace: a DNS server that answers every A question with 192.0.2.53, and a TCP
# server that sinks BULK_BYTES, answers their SHA-256, and then sends BULK_BYTES of its own.
SERVERS = textwrap.dedent("""
    import hashlib, socket, struct, sys, threading
    size = int(sys.argv[1])
    def dns():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("192.0.2.1", 53))
        while True:
            query, peer = s.recvfrom(512)
            answer = query[:2] + b"\\x81\\x80" + query[4:6] + b"\\x00\\x01\\x00\\x00\\x00\\x00" + query[12:]
            answer += b"\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04" + bytes([192, 0, 2, 53])
            s.sendto(answer, peer)
    threading.Thread(target=dns, daemon=True).start()
    listener = socket.create_server(("192.0.2.1", 5001))
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        digest, got = hashlib.sha256(), 0
        while got < size:
            block = connection.recv(65536)
            if not block:
                break
            digest.update(block)
            got += len(block)
        connection.sendall(digest.hexdigest().encode())
        block = bytes(range(256)) * 256
        sent = 0
        while sent < size:
            connection.sendall(block)
            sent += len(block)
        connection.close()
""")

# Runs in the client namespace: one DNS question, then the bulk exchange; prints what it saw.
CLIENT = textwrap.dedent("""
    import hashlib, os, socket, sys
    size = int(sys.argv[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    query = b"\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x04test\\x03lab\\x00\\x00\\x01\\x00\\x01"
    for attempt in range(5):
        s.sendto(query, ("192.0.2.1", 53))
        try:
            answer = s.recv(512)
            break
        except socket.timeout:
            answer = b""
    print("dns", ".".join(str(b) for b in answer[-4:]) if answer[:2] == b"\\x12\\x34" else "none")
    payload = os.urandom(size)
    c = socket.create_connection(("192.0.2.1", 5001), timeout=60)
    c.sendall(payload)
    echoed = c.recv(64).decode()
    print("up", echoed == hashlib.sha256(payload).hexdigest())
    got = 0
    while True:
        block = c.recv(65536)
        if not block:
            break
        got += len(block)
    print("down", got)
""")


def ns_run(namespace: netlab.Namespace, *argv: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return namespace.run(*argv, check=False, timeout=timeout)


def pings(namespace: netlab.Namespace, address: str, count: int = 1, six: bool = False) -> bool:
    argv = ["ping", "-6"] if six else ["ping"]
    return ns_run(namespace, *argv, "-c", str(count), "-i", "0.2", "-W", "1", address).returncode == 0


def ping_soon(namespace: netlab.Namespace, address: str, six: bool = False) -> bool:
    return bool(wait_until(lambda: pings(namespace, address, six=six), timeout=10, step=0.2))


def hooked(lab: netlab.Lab, device: str = "eth0") -> bool:
    listing = ns_run(lab.client, "tc", "filter", "show", "dev", device, "ingress").stdout
    return "korvell_" in listing


def clean(lab: netlab.Lab, device: str = "eth0") -> bool:
    qdiscs = ns_run(lab.client, "tc", "qdisc", "show", "dev", device).stdout
    links = ns_run(lab.client, "ip", "-o", "link").stdout
    return ("clsact" not in qdiscs and "kvt" not in links and switch(lab, device, "accept_local") == "0"
            and switch(lab, device, "arp_announce") == "0")


def switch(lab: netlab.Lab, device: str, name: str) -> str:
    return ns_run(lab.client, "cat", f"/proc/sys/net/ipv4/conf/{device}/{name}").stdout.strip()


class Driver:
    """The driver in the client namespace, with its own install directory; ready once it says so.
    The binding is plmxvpn, or plmxfuse over its hook library."""

    def __init__(self, lab: netlab.Lab, install: pathlib.Path, startup_ms: int = 0, binding: str = "plmxvpn"):
        self.lab, self.install, self.binding = lab, install, binding
        # By default readiness is tried at once, so that the tests do not wait out the installed
        # interval. The registry's first value of a key counts: this is the only line for it.
        with open(install / "registry.cf", "a") as registry:
            registry.write(f"System\\CurrentControlSet\\Services\\{binding}\\Parameters\\StartupInterval={startup_ms}\n")
        self.notify_path = pathlib.Path(tempfile.mkdtemp(prefix="kvnotify-")) / "notify"
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(self.notify_path))
        self.notify.settimeout(15)
        self.process = None

    def env(self) -> dict:
        return {**os.environ, "VURIROZOD": str(self.install), "NOTIFY_SOCKET": str(self.notify_path)}

    def start(self) -> None:
        self.process = self.lab.start(self.lab.client, str(self.install / self.binding), env=self.env(),
                                      log=f"{self.binding}.log")
        message = b""
        while b"READY=1" not in message:
            message = self.notify.recv(4096)

    def signal(self, number: int) -> int:
        os.killpg(self.process.pid, number)
        return self.process.wait(timeout=20)

    def detach(self) -> subprocess.CompletedProcess:
        return subprocess.run(["ip", "netns", "exec", self.lab.client.name, str(self.install / "plmxvpn"),
                               "--detach"], env=self.env(), capture_output=True, text=True, timeout=30)

    def close(self) -> None:
        self.notify.close()
        self.notify_path.unlink(missing_ok=True)
        self.notify_path.parent.rmdir()


@pytest.fixture
def lab(stage):
    if not (stage / "plmxvpn").exists():
        pytest.skip("plmxvpn is not built")
    with netlab.Lab(gateway=False) as lab:
        lab.wire.ip("addr", "add", GATEWAY_ADDRESS + "/24", "dev", "br0")
        lab.wire.ip("addr", "add", PEER6 + "/64", "dev", "br0", "nodad")
        lab.client.ip("addr", "add", CLIENT6 + "/64", "dev", "eth0", "nodad")
        # A warm neighbour cache: the driver must not need to see the host resolve anything.
        assert ping_soon(lab.client, GATEWAY_ADDRESS)
        assert ping_soon(lab.client, PEER6, six=True)
        yield lab


# The second binding runs the representative cases that mark it with this.
BOTH_BINDINGS = pytest.mark.parametrize("driver", ["plmxvpn", "plmxfuse"], indirect=True)


@pytest.fixture
def driver(request, lab, stage):
    binding = getattr(request, "param", "plmxvpn")
    if not (stage / binding).exists():
        pytest.skip(f"{binding} is not built")
    driver = Driver(lab, lab.install_dir(stage), binding=binding)
    yield driver
    if driver.process is not None and driver.process.poll() is None:
        driver.signal(signal.SIGTERM)
    driver.close()


def test_host_behind_the_driver_works_as_before_through_loss(lab, driver):
    servers = lab.start(lab.wire, "python3", "-c", SERVERS, str(BULK_BYTES), log="servers.log")
    assert wait_until(lambda: "listening" in (lab.root / "servers.log").read_text(errors="replace"))
    driver.start()
    assert hooked(lab), "ready was reported before the frames were redirected"
    assert switch(lab, "eth0", "accept_local") == "1"
    subprocess.run(["ip", "netns", "exec", lab.wire.name, "nft", "-f", "-"], input=LOSS, text=True, check=True)

    assert ping_soon(lab.client, GATEWAY_ADDRESS)
    assert ping_soon(lab.client, PEER6, six=True), "IPv6 must pass the driver untouched"
    result = ns_run(lab.client, "python3", "-c", CLIENT, str(BULK_BYTES), timeout=240)
    lines = dict(line.split(" ", 1) for line in result.stdout.split("\n") if " " in line)
    assert lines.get("dns") == "192.0.2.53", result.stdout + result.stderr
    assert lines.get("up") == "True", result.stdout + result.stderr
    assert lines.get("down") == str(BULK_BYTES), result.stdout + result.stderr
    assert driver.process.poll() is None
    counters = lab.wire.run("nft", "list", "table", "bridge", "kvloss").stdout
    assert sum(int(n) for n in re.findall(r"packets (\d+)", counters)) > 0, "no loss was applied"
    servers.kill()


def test_a_dhcp_lease_is_obtained_through_the_driver(lab, driver):
    conf = lab.root / "udhcpd.conf"
    conf.write_text(f"start 192.0.2.100\nend 192.0.2.110\ninterface br0\nlease_file {lab.root}/leases\n"
                    f"pidfile {lab.root}/udhcpd.pid\nopt router 192.0.2.1\nopt subnet 255.255.255.0\n")
    (lab.root / "leases").write_text("")
    lab.start(lab.wire, "busybox", "udhcpd", "-f", str(conf), log="udhcpd.log")
    # The client only reports its lease; the address it has stays.
    script = lab.root / "lease.sh"
    script.write_text("#!/bin/sh\necho \"$1 $ip\"\n")
    script.chmod(0o755)
    driver.start()
    result = ns_run(lab.client, "busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-t", "5", "-T", "1",
                    "-s", str(script), timeout=30)
    assert re.search(r"^bound 192\.0\.2\.1\d\d$", result.stdout, re.M), result.stdout + result.stderr


@BOTH_BINDINGS
def test_the_host_pings_its_peer_through_the_driver(lab, driver):
    driver.start()
    assert hooked(lab), "ready was reported before the frames were redirected"
    assert pings(lab.client, GATEWAY_ADDRESS, count=3)
    assert ping_soon(lab.client, PEER6, six=True), "IPv6 must pass the driver untouched"
    assert driver.process.poll() is None


@BOTH_BINDINGS
def test_frames_pass_the_engine_whose_port_control_resets_an_uncontacted_peer(lab, driver):
    driver.start()
    listener = lab.start(lab.client, "python3", "-c",
                         "import socket, time\n"
                         "s = socket.create_server(('0.0.0.0', 7000))\n"
                         "print('listening', flush=True)\n"
                         "time.sleep(60)\n", log="listener.log")
    assert wait_until(lambda: "listening" in (lab.root / "listener.log").read_text(errors="replace"))
    lab.wire.ip("addr", "add", "192.0.2.9/24", "dev", "br0")
    attempt = ns_run(lab.wire, "python3", "-c",
                     "import socket\n"
                     "s = socket.socket()\n"
                     "s.bind(('192.0.2.9', 0))\n"
                     "s.settimeout(5)\n"
                     "try:\n"
                     "    s.connect(('192.0.2.2', 7000)); print('connected')\n"
                     "except ConnectionRefusedError:\n"
                     "    print('reset')\n"
                     "except OSError as e:\n"
                     "    print('failed', e)\n")
    assert attempt.stdout.strip() == "reset", attempt.stdout + attempt.stderr
    listener.kill()


@BOTH_BINDINGS
def test_adapters_are_followed_as_they_appear_change_their_address_and_go(lab, driver):
    driver.start()
    lab.client.ip("link", "add", "eth1", "type", "veth", "peer", "name", "cl1", "netns", lab.wire.name)
    lab.wire.ip("addr", "add", "198.18.0.1/24", "dev", "cl1")
    lab.wire.ip("link", "set", "cl1", "up")
    lab.client.ip("addr", "add", "198.18.0.2/24", "dev", "eth1")
    lab.client.ip("link", "set", "eth1", "up")
    assert wait_until(lambda: hooked(lab, "eth1")), "a new adapter must be interposed on"
    assert ping_soon(lab.client, "198.18.0.1")

    lab.client.ip("addr", "flush", "dev", "eth1")
    lab.client.ip("addr", "add", "198.18.0.5/24", "dev", "eth1")
    assert ping_soon(lab.client, "198.18.0.1")

    # Losing the carrier is a media disconnect: the adapter stays bound and works again after.
    lab.wire.ip("link", "set", "cl1", "down")
    assert wait_until(lambda: "NO-CARRIER" in lab.client.run("ip", "link", "show", "eth1").stdout)
    lab.wire.ip("link", "set", "cl1", "up")
    assert hooked(lab, "eth1")
    assert ping_soon(lab.client, "198.18.0.1")

    index = lab.client.run("cat", "/sys/class/net/eth1/ifindex").stdout.strip()
    # A TAP device taken away under the driver: the adapter is bound afresh.
    lab.client.ip("link", "del", f"kvt{index}l")
    assert ping_soon(lab.client, "198.18.0.1")

    lab.client.ip("link", "del", "eth1")
    assert wait_until(lambda: f"kvt{index}" not in lab.client.run("ip", "-o", "link").stdout), \
        "the devices of a removed adapter must go"
    assert ping_soon(lab.client, GATEWAY_ADDRESS)
    assert driver.process.poll() is None


def mtu(lab: netlab.Lab, device: str = "eth0") -> int:
    return int(lab.client.run("cat", f"/sys/class/net/{device}/mtu").stdout)


def test_mtu_reduction_lowers_the_link_mtu_until_any_stop(lab, driver):
    with open(driver.install / "registry.cf", "a") as registry:
        registry.write("System\\CurrentControlSet\\Services\\plmxvpn\\Parameters\\MTUAdj=100\n")
    driver.start()
    assert mtu(lab) == 1400
    assert ping_soon(lab.client, GATEWAY_ADDRESS)
    assert driver.signal(signal.SIGTERM) == 0
    assert mtu(lab) == 1500
    driver.start()
    driver.signal(signal.SIGKILL)
    assert driver.detach().returncode == 0
    assert mtu(lab) == 1500 and clean(lab)


@BOTH_BINDINGS
def test_an_adapter_whose_mtu_grows_carries_its_larger_frames(lab, driver):
    driver.start()
    lab.wire.ip("link", "set", "cl0", "mtu", "9000")
    lab.wire.ip("link", "set", "br0", "mtu", "9000")
    lab.client.ip("link", "set", "eth0", "mtu", "9000")
    assert wait_until(lambda: hooked(lab) and pings(lab.client, GATEWAY_ADDRESS))
    result = ns_run(lab.client, "ping", "-c", "2", "-i", "0.2", "-W", "1", "-M", "do", "-s", "8000", GATEWAY_ADDRESS)
    assert result.returncode == 0, result.stdout + result.stderr


@BOTH_BINDINGS
def test_sigterm_leaves_the_adapter_as_it_was(lab, driver):
    driver.start()
    assert ping_soon(lab.client, GATEWAY_ADDRESS)
    second = subprocess.run(["ip", "netns", "exec", lab.client.name, str(driver.install / "plmxvpn")],
                            env=driver.env(), capture_output=True, text=True, timeout=30)
    assert second.returncode == 1 and "another plmxvpn" in second.stderr
    assert driver.detach().returncode == 1, "a running driver is not detached under it"
    assert pings(lab.client, GATEWAY_ADDRESS)
    assert driver.signal(signal.SIGTERM) == 0
    assert clean(lab)
    assert pings(lab.client, GATEWAY_ADDRESS)


@BOTH_BINDINGS
def test_after_sigkill_frames_are_dropped_until_detach_or_a_new_start_mends_the_adapter(lab, driver):
    driver.start()
    driver.signal(signal.SIGKILL)
    assert not pings(lab.client, GATEWAY_ADDRESS, count=2), "nothing may pass a killed driver unchecked"
    result = driver.detach()
    assert result.returncode == 0, result.stderr
    assert clean(lab)
    assert pings(lab.client, GATEWAY_ADDRESS)

    driver.start()
    driver.signal(signal.SIGKILL)
    driver.start()
    assert ping_soon(lab.client, GATEWAY_ADDRESS), "a new start mends what a killed driver left"
    assert driver.signal(signal.SIGTERM) == 0
    assert clean(lab)


def test_plmxfuse_without_its_hook_library_does_not_load_and_says_so(lab, stage):
    if not (stage / "plmxfuse").exists():
        pytest.skip("plmxfuse is not built")
    install = lab.install_dir(stage)
    (install / "libplmxhook.so").unlink()
    driver = Driver(lab, install, binding="plmxfuse")
    try:
        # A driver that could see no frame fails rather than report itself ready.
        driver.process = lab.start(lab.client, str(install / "plmxfuse"), env=driver.env(), log="plmxfuse.log")
        assert driver.process.wait(timeout=30) == 1
        said = (lab.root / "plmxfuse.log").read_text(errors="replace")
        assert "Wrong PLMXHOOK.VXD Version or VxD not loaded, Code: 0." in said, said
        assert "no traffic is protected" in said, said
        driver.notify.setblocking(False)
        told = []
        with contextlib.suppress(BlockingIOError):
            while True:
                told.append(driver.notify.recv(4096))
        assert not any(b"READY=1" in message for message in told), told
        assert clean(lab), said
        assert ping_soon(lab.client, GATEWAY_ADDRESS)
    finally:
        driver.close()