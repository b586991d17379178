"""A static tunnel from vpn.cf against the lab gateway's kernel, keyed by hand with `ip xfrm`.

In the client namespace run plmxvpn and the service, which starts logkeeper, tunmgrd and
statictund; statictund loads the vpn.cf line of statictun.py, and the gateway gets the mirror half
from the same keys. Through the tunnel go a ping, a 4000-byte UDP datagram and bulk TCP both ways,
at MTU 1500, while tcpdump on the wire namespace's bridge sees nothing of the protected network in
the clear. One case for each row of statictun.TRANSFORMS.
"""
from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import textwrap

import pytest

import instance
import netlab
import statictun
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_HOST, PROTECTED_NET, wait_until

BULK_BYTES = 1024 * 1024
DATAGRAM_BYTES = 4000
TCP_PORT, UDP_PORT = 5001, 5002

# The outer size of an 84-byte ping, where the transform fixes it.
PING_OUTER = {"esp-aes128-sha1": 152, "esp-3des-sha1": 136}

# Runs inside the gateway, on the protected host's address: a UDP echo, and a TCP server that
# sinks BULK_BYTES, answers their SHA-256 and then sends BULK_BYTES of its own.
SERVERS = textwrap.dedent("""
    import hashlib, socket, sys, threading
    address, size = sys.argv[1], int(sys.argv[2])
    def echo():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, %(udp)d))
        while True:
            data, peer = s.recvfrom(65535)
            s.sendto(data, peer)
    threading.Thread(target=echo, daemon=True).start()
    listener = socket.create_server((address, %(tcp)d))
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
        block = bytes(range(256)) * 64
        sent = 0
        while sent < size:
            connection.sendall(block[:size - sent])
            sent += min(len(block), size - sent)
        connection.close()
""" % {"udp": UDP_PORT, "tcp": TCP_PORT})

# Runs in the client namespace: the datagram and its echo, then the bulk exchange.
CLIENT = textwrap.dedent("""
    import hashlib, os, socket, sys
    address, size, datagram = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(3)
    payload = os.urandom(datagram)
    echoed = b""
    for attempt in range(5):
        u.sendto(payload, (address, %(udp)d))
        try:
            echoed = u.recv(65535)
            break
        except socket.timeout:
            pass
    print("udp", echoed == payload)
    payload = os.urandom(size)
    c = socket.create_connection((address, %(tcp)d), timeout=120)
    c.sendall(payload)
    answer = c.recv(64).decode()
    print("up", answer == hashlib.sha256(payload).hexdigest())
    got = 0
    while True:
        block = c.recv(65536)
        if not block:
            break
        got += len(block)
    print("down", got)
""" % {"udp": UDP_PORT, "tcp": TCP_PORT})


def ns_run(namespace: netlab.Namespace, *argv: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return namespace.run(*argv, check=False, timeout=timeout)


def pings(namespace: netlab.Namespace, address: str, size: int = 56) -> bool:
    return ns_run(namespace, "ping", "-c", "1", "-W", "2", "-s", str(size), address).returncode == 0


class Client(instance.Instance):
    """plmxvpn and the service, which starts the log service, tunmgrd and statictund, in the client
    namespace; vpn.cf holds the tunnel's line."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path, keys: statictun.Keys):
        super().__init__(lab, stage, lab.client, ["logkeeper", "tunmgrd", "statictund"],
                         "tunmgrd.notify_statictund=1\ntunmgrd.notify_ikehostd=0\n")
        (self.install / "vpn.cf").write_text(self.vpn_cf_line(stage, keys) + "\n")

    def vpn_cf_line(self, stage: pathlib.Path, keys: statictun.Keys) -> str:
        """statictun's line, its keys sealed by this installation's key store, whose master key is
        its own (made at the first seal), never a fixed one."""
        return statictun.vpn_cf_line(keys, self.seal)


def esp_lengths(capture: str) -> set[int]:
    return {int(n) for n in re.findall(r"proto ESP \(50\), length (\d+)", capture)}


class Capture:
    """tcpdump on the wire namespace's bridge, text lines, until stopped."""

    def __init__(self, lab: netlab.Lab, name: str, expression: str):
        self.path = lab.root / name
        self.process = lab.start(lab.wire, "tcpdump", "-l", "-n", "-v", "-i", "br0", expression, log=name)
        assert wait_until(lambda: "listening on" in self.text(), timeout=10)

    def text(self) -> str:
        return self.path.read_text(errors="replace") if self.path.exists() else ""

    def packets(self) -> list[str]:
        # A packet's first line begins with its time stamp; the summary at the end does not.
        return [line for line in self.text().splitlines() if re.match(r"\d\d:\d\d:\d\d\.", line)]

    def stop(self) -> str:
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            self.process.wait(timeout=10)
        return self.text()


@pytest.fixture(scope="module")
def gateway_cached():
    if not pathlib.Path("/var/cache/ipsec-test-gateway/initrd").exists():
        pytest.skip("the lab gateway is not installed (tests/lab/gateway install)")


@pytest.mark.parametrize("transform", statictun.TRANSFORMS, ids=lambda t: t.name)
def test_a_static_tunnel_carries_ping_udp_and_tcp_and_nothing_in_the_clear(stage, gateway_cached, transform):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "statictund"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    keys = statictun.Keys.random(transform)
    target = GATEWAY_ADDRESS if transform.transport else PROTECTED_HOST
    with netlab.Lab() as lab:
        gateway = lab.gateway
        assert wait_until(lambda: pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        for command in statictun.gateway_commands(keys):
            gateway.run(command)
        (gateway.directory / "servers.py").write_text(SERVERS)
        gateway.run(f"setsid nohup python3 /run/lab/servers.py {target} {BULK_BYTES} "
                    ">/run/lab/servers.log 2>&1 </dev/null &")
        assert wait_until(lambda: "listening" in (gateway.directory / "servers.log").read_text(errors="replace")
                          if (gateway.directory / "servers.log").exists() else False, timeout=60)
        if not transform.transport:
            lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)

        client = Client(lab, stage, keys)
        try:
            client.start()
            # The first pings may leave before statictund has loaded the tunnel; from the first
            # answer on, the tunnel is in.
            assert wait_until(lambda: pings(lab.client, target), timeout=60, step=0.5), client.logs()
            # Protected traffic between the two ends, in the clear: plain IP that is neither ESP nor AH.
            if transform.transport:
                clear = (f"ip and host {CLIENT_ADDRESS} and host {GATEWAY_ADDRESS} "
                         "and not ip proto 50 and not ip proto 51")
            else:
                clear = f"net {PROTECTED_NET}"
            in_clear = Capture(lab, "clear.txt", clear)
            protected = Capture(lab, "protected.txt", "ip proto 50 or ip proto 51")

            # One 84-byte ping on its own, for its outer size.
            assert pings(lab.client, target), client.logs()
            if transform.name in PING_OUTER:
                assert wait_until(lambda: PING_OUTER[transform.name] in esp_lengths(protected.text())), \
                    protected.text()[:4000]
            assert client.driver.poll() is None, client.logs()

            result = ns_run(lab.client, "python3", "-c", CLIENT, target, str(BULK_BYTES), str(DATAGRAM_BYTES),
                            timeout=300)
            lines = dict(line.split(" ", 1) for line in result.stdout.split("\n") if " " in line)
            assert lines.get("udp") == "True", result.stdout + result.stderr + client.logs()
            assert lines.get("up") == "True", result.stdout + result.stderr + client.logs()
            assert lines.get("down") == str(BULK_BYTES), result.stdout + result.stderr + client.logs()

            # tcpdump reads the kernel's buffer in its own time: wait for the protected packets before
            # stopping it, or they are counted as received but never printed.
            assert wait_until(lambda: protected.packets(), timeout=10), protected.text()[:4000]
            seen = protected.stop()
            clear_seen = in_clear.stop()
            assert not in_clear.packets(), clear_seen
            assert protected.packets(), seen[:4000]
        finally:
            client.close()
