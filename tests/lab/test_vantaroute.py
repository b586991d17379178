"""The routing daemon in the lab's client namespace: Route requests add and remove routes and put
a displaced system route back whole; UpdateDns rewrites the resolver file, which comes back at the
stop and at the next start after a kill; an account outside root and the client's group is refused."""
from __future__ import annotations

import os
import pathlib
import shutil
import signal
import socket
import struct

import pytest

from netlab import Lab, wait_until

PORT = 428
CLIENT_ID, DAEMON_ID = 9, 10
ROUTE, ROUTE_RESPONSE, UPDATE_DNS, UPDATE_DNS_RESPONSE = 39, 40, 37, 38
ORIGINAL_RESOLVER = "# the lab's own\nsearch lab.example\nnameserver 192.0.2.1\noptions edns0\n"
SYSTEM_ROUTE = ("198.51.100.0/24", "via", "192.0.2.254", "dev", "eth0", "proto", "boot",
                "src", "192.0.2.2", "metric", "50")

# Sends one request from inside the namespace and prints the reply's status, or "closed".
CLIENT = r"""
import socket, struct, sys
kind, body = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
message = b"V" + struct.pack("<IIIII", 21 + len(body), kind, 9, 10, 0) + body
s = socket.create_connection(("127.0.0.1", 428), timeout=10)
s.sendall(message)
reply = b""
try:
    while len(reply) < 22:
        piece = s.recv(64)
        if not piece:
            break
        reply += piece
except OSError:
    pass
print(reply[21] if len(reply) >= 22 and reply[:1] == b"V" else "closed")
"""


def address(text: str) -> bytes:
    return socket.inet_aton(text)


def route_body(operation: int, destination: str, mask: str, gateway: str, fields: int = 3) -> bytes:
    return (struct.pack("<II", operation, fields) + address(destination) + address(mask) + address(gateway)
            + struct.pack("<I", 0))


def dns_body(flags: int, dns1: str, dns2: str) -> bytes:
    return struct.pack("<I", flags) + address(dns1) + address(dns2) + bytes(8) + bytes(48)


class RoutingDaemon:
    def __init__(self, lab: Lab, stage):
        self.lab = lab
        self.install = lab.install_dir(stage)
        self.resolver = self.install / "resolv.conf"
        self.resolver.write_text(ORIGINAL_RESOLVER)
        # Root reads the setting from config.cf while root alone can write it, else from machine.cf.
        for name in ("config.cf", "machine.cf"):
            with open(self.install / name, "a") as settings:
                settings.write(f"\nvantaroute.resolver_file={self.resolver}\n")
        # The resolver file, never a resolved of the host: no system bus for the daemon.
        self.env = dict(os.environ, VURIROZOD=str(self.install), DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
        self.process = None
        self.runs = 0

    def start(self) -> None:
        self.runs += 1
        self.process = self.lab.start(self.lab.client, str(self.install / "vantaroute"), env=self.env,
                                      log=f"vantaroute-{self.runs}.log")
        assert wait_until(self.listening), "vantaroute does not listen on its port"

    def listening(self) -> bool:
        return self.lab.client.listening(PORT)

    def stop(self, how: int) -> None:
        os.killpg(self.process.pid, how)
        self.process.wait(timeout=10)

    def send(self, kind: int, body: bytes, account: int | None = None) -> str:
        argv = ["/usr/bin/python3", "-c", CLIENT, str(kind), body.hex()]
        if account is not None:
            argv = ["setpriv", f"--reuid={account}", f"--regid={account}", "--clear-groups"] + argv
        result = self.lab.client.run(*argv, env=self.env, check=False)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip()

    def route(self, prefix: str = "198.51.100.0/24") -> str:
        return self.lab.client.ip("-d", "route", "show", prefix).stdout.strip()


@pytest.fixture
def daemon(stage):
    with Lab(gateway=False) as lab:
        # A guard: inside the namespace even the default resolver file is one of the lab's own.
        guard = pathlib.Path("/etc/netns") / lab.client.name
        guard.mkdir(parents=True, exist_ok=True)
        (guard / "resolv.conf").write_text("nameserver 192.0.2.1\n")
        try:
            yield RoutingDaemon(lab, stage)
        finally:
            shutil.rmtree(guard, ignore_errors=True)


def test_route_requests_add_remove_and_restore_the_displaced_route(daemon):
    daemon.lab.client.ip("route", "add", *SYSTEM_ROUTE)
    before = daemon.route()
    assert "192.0.2.254" in before
    daemon.start()
    net, mask = "198.51.100.0", "255.255.255.0"
    # The client takes the system route away, adds the tunnel's, and reverses both at the end.
    assert daemon.send(ROUTE, route_body(2, net, mask, "192.0.2.254")) == "0"
    assert daemon.route() == ""
    assert daemon.send(ROUTE, route_body(1, net, mask, "192.0.2.1")) == "0"
    assert "via 192.0.2.1" in daemon.route()
    assert daemon.send(ROUTE, route_body(2, net, mask, "192.0.2.1")) == "0"
    assert daemon.send(ROUTE, route_body(1, net, mask, "192.0.2.254")) == "0"
    assert daemon.route() == before
    # A route the kernel cannot take is refused; a missing one counts as deleted.
    assert daemon.send(ROUTE, route_body(1, "203.0.113.0", mask, "203.0.113.1")) == "1"
    assert daemon.send(ROUTE, route_body(2, "203.0.113.0", mask, "203.0.113.1")) == "0"
    assert daemon.send(ROUTE, route_body(4, net, mask, "192.0.2.1")) == "1"


def test_dns_is_restored_at_stop_and_after_a_kill_at_the_next_start(daemon):
    daemon.start()
    assert daemon.send(UPDATE_DNS, dns_body(3, "10.0.0.1", "10.0.0.2")) == "0"
    text = daemon.resolver.read_text()
    assert "nameserver 10.0.0.1\nnameserver 10.0.0.2\n" in text and "192.0.2.1" not in text
    daemon.stop(signal.SIGTERM)
    assert daemon.resolver.read_text() == ORIGINAL_RESOLVER

    daemon.start()
    assert daemon.send(UPDATE_DNS, dns_body(3, "10.0.0.1", "0.0.0.0")) == "0"
    daemon.stop(signal.SIGKILL)
    assert "10.0.0.1" in daemon.resolver.read_text()
    daemon.start()
    assert daemon.resolver.read_text() == ORIGINAL_RESOLVER


def test_an_account_outside_root_and_the_group_is_refused(daemon):
    daemon.start()
    net, mask = "198.51.100.0", "255.255.255.0"
    assert daemon.send(ROUTE, route_body(1, net, mask, "192.0.2.1"), account=65534) == "closed"
    assert daemon.send(UPDATE_DNS, dns_body(3, "10.0.0.1", "0.0.0.0"), account=65534) == "closed"
    assert daemon.route() == ""
    assert daemon.resolver.read_text() == ORIGINAL_RESOLVER


def test_where_resolved_runs_dns_goes_through_it_and_comes_back_after_a_kill(daemon, stage):
    """A stand-in resolved on a bus of the namespace's own takes the place of the system bus."""
    lab = daemon.lab
    bus = lab.root / "bus"
    journal = lab.root / "resolved.journal"
    lab.start(lab.client, "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
              f"--address=unix:path={bus}", "--nofork", log="dbus.log")
    assert wait_until(bus.exists), "the bus does not listen"
    standin = stage.parent / "tests" / "lab" / "stubs" / "lab_stub_resolved"
    lab.start(lab.client, str(standin), f"unix:path={bus}", str(journal), log="resolved.log")
    assert wait_until(lambda: journal.exists() and "ready" in journal.read_text()), "no stand-in resolved"
    daemon.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={bus}"
    index = lab.client.ip("-o", "link", "show", "eth0").stdout.split(":")[0]

    daemon.start()
    assert daemon.send(UPDATE_DNS, dns_body(3, "10.0.0.1", "10.0.0.2")) == "0"
    assert f"SetLinkDNS {index} 10.0.0.1 10.0.0.2" in journal.read_text().splitlines()
    assert daemon.resolver.read_text() == ORIGINAL_RESOLVER
    daemon.stop(signal.SIGKILL)
    daemon.start()
    assert wait_until(lambda: f"RevertLink {index}" in journal.read_text().splitlines())
    daemon.stop(signal.SIGTERM)
    assert journal.read_text().splitlines().count(f"RevertLink {index}") == 1, "a second restore changes nothing"
