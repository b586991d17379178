"""Tunnels on a node of a gateway cluster: statictund, ikehostd and tunmgrd talk to a stand-in for
the cluster's control daemon, and the ownership of a tunnel on a shared address follows a node's
change of state. This system is node 2 of two. A static tunnel belongs to the up node with the
lowest id; a negotiated tunnel's template to the up node that answers for its local gateway.
"""
from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import threading

import pytest

import instance
import netlab
import statictun
import test_ike_tunnel as ike
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_NET, wait_until
from test_driver import pings
from test_static_tunnel import Capture
from test_tunmgrd_messages import send_raw

OWNED_HERE = 0x200000
FORWARDED_HOST = "192.0.2.60"
SEND_DATAGRAM = ("import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                 ".sendto(b'x' * 64, ('198.51.100.7', 9))")
MALFORMED = "from the cluster's control daemon does not hold what its header announces"
NODE_MAP = """\
# node 1 is another machine; node 2 has this client's address
node { id: 1 interface { ip: 192.0.2.50@255.255.255.0 } }
node { id: 2 interface { ip: 192.0.2.2@255.255.255.0 } }
vip { 192.0.2.2@255.255.255.0 192.0.2.1@255.255.255.0 }
"""


class StandIn:
    """gorvakd_standin.py in the client's namespace, steered through its standard input."""

    def __init__(self, namespace: netlab.Namespace, *states: str, junk: bool = False):
        script = pathlib.Path(__file__).with_name("gorvakd_standin.py")
        args = [a for s in states for a in ("--state", s)] + (["--junk"] if junk else [])
        self.process = subprocess.Popen(["ip", "netns", "exec", namespace.name, "/usr/bin/python3", str(script),
                                         *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines: list[str] = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.saw("listening"), self.lines

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.append(line.strip())

    def saw(self, text: str, timeout: float = 10) -> bool:
        return wait_until(lambda: any(text in line for line in list(self.lines)), timeout=timeout)

    def command(self, line: str, answer: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        assert self.saw(answer), self.lines

    def set_state(self, node: int, state: int) -> None:
        self.command(f"state {node} {state}", f"notified {node} {state}")

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
        self.reader.join(timeout=10)


def tunnel_flags(client: instance.Instance, namespace: netlab.Namespace) -> int | None:
    """The flags of tunmgrd's one tunnel, from the dump that its text command D writes."""
    for path in client.install.glob("**/tunmgrd_tunnel.log"):
        path.unlink()
    send_raw(namespace, b"D")

    def flags() -> int | None:
        for path in client.install.glob("**/tunmgrd_tunnel.log"):
            found = re.search(r"flags:\s*(?:0x)?([0-9a-fA-F]+)", path.read_text(errors="replace"))
            if found:
                return int(found.group(1), 16)
        return None

    wait_until(lambda: flags() is not None, timeout=10)
    return flags()


def dump(client: instance.Instance) -> str:
    return "".join(p.read_text(errors="replace") for p in client.install.glob("**/*_tunnel.log"))


def owned_here(client: instance.Instance) -> bool | None:
    flags = tunnel_flags(client, client.namespace)
    return None if flags is None else bool(flags & OWNED_HERE)


def starts_owned_by_node_1(client: instance.Instance) -> None:
    assert wait_until(lambda: owned_here(client) is not None, timeout=30), dump(client) + client.logs()
    assert owned_here(client) is False, dump(client)


def follows_node_1(client: instance.Instance, standin: StandIn) -> None:
    """Node 1 goes down: the tunnel is loaded again, owned here. Node 1 is back: it goes back."""
    for state, here in ((3, True), (0, False)):
        standin.set_state(1, state)
        assert wait_until(lambda: owned_here(client) is here, timeout=30), dump(client) + client.log_text()


def static_client(lab: netlab.Lab, stage: pathlib.Path, node_map: str,
                  local_network: str = CLIENT_ADDRESS + " 255.255.255.255") -> instance.Instance:
    """tunmgrd and statictund with the command channel on, a node map and one static tunnel from
    the local network (address and mask) to the protected network."""
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "statictund"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    client = instance.Instance(lab, stage, lab.client, ["logkeeper", "tunmgrd", "statictund"],
                               "gorvakd=1\ntunmgrd.notify_statictund=1\ntunmgrd.notify_ikehostd=0\n")
    (client.install / "cluster.cf").write_text(node_map)
    keys = statictun.Keys.random(statictun.TRANSFORMS[0])
    line = statictun.vpn_cf_line(keys, client.seal).replace(CLIENT_ADDRESS + " 255.255.255.255", local_network, 1)
    (client.install / "vpn.cf").write_text(line + "\n")
    return client


def test_a_static_tunnel_on_a_shared_address_follows_the_lowest_up_node(stage):
    with netlab.Lab(gateway=False) as lab:
        client = static_client(lab, stage, NODE_MAP)
        # Every reply comes after a malformed one: the daemons ask again and go on.
        standin = StandIn(lab.client, "1=0", "2=0", junk=True)
        try:
            client.start()
            # Both daemons ask the node states; statictund registers for their changes.
            assert standin.saw("request 1 ", timeout=30), standin.lines + [client.logs()]
            assert standin.saw("flags 0x200000"), standin.lines
            # Node 1 is up and has the lower id: the tunnel is not this node's.
            starts_owned_by_node_1(client)

            # Malformed notifications and a malformed poll reply are reported and change nothing.
            before = client.log_text().count(MALFORMED)
            assert before > 0, client.log_text()
            standin.command("junk", "sent junk")
            assert standin.saw("junk poll", timeout=30), standin.lines
            assert wait_until(lambda: client.log_text().count(MALFORMED) >= before + 3, timeout=30), \
                client.log_text()
            assert owned_here(client) is False, dump(client)
            follows_node_1(client, standin)
        finally:
            standin.close()
            client.close()


# The driver's confirmation word of a claim, little-endian, as tcpdump -X shows the bytes.
CONFIRMATION = "314c 434b"
CLAIM_REFUSED = "did not take the claim of IP protocol"


def test_the_driver_confirms_a_claim_for_this_node_and_refuses_one_for_another(stage):
    """statictund asks the driver to prepare the redirection of a shared address's tunnel to its
    owner. Off a cluster the driver is the only node: while node 1 is down the tunnel and its claims
    are this node's, and the driver confirms each at once to the socket that waits for it; once
    node 1 is up and owns the tunnel, the driver has no node 1 to give it to, and the refusal is
    reported."""
    with netlab.Lab(gateway=False) as lab:
        client = static_client(lab, stage, NODE_MAP)
        loopback_log = lab.root / "lo.txt"
        loopback = lab.start(lab.client, "tcpdump", "-l", "-n", "-X", "-i", "lo",
                             "host 192.0.2.2 and (udp or icmp)", log="lo.txt")
        assert wait_until(lambda: loopback_log.exists() and "listening on" in loopback_log.read_text()), \
            "tcpdump did not start"
        standin = StandIn(lab.client, "1=3", "2=0")
        try:
            client.start()
            assert wait_until(lambda: owned_here(client) is True, timeout=30), dump(client) + client.logs()
            # One confirmation for each of ESP and AH, taken while the daemon's socket waited: no
            # port-unreachable answers it.
            assert wait_until(lambda: loopback_log.read_text().count(CONFIRMATION) >= 2, timeout=10), \
                loopback_log.read_text()
            assert "unreachable" not in loopback_log.read_text(), loopback_log.read_text()
            assert CLAIM_REFUSED not in client.log_text(), client.log_text()

            standin.set_state(1, 0)
            assert wait_until(lambda: owned_here(client) is False, timeout=30), dump(client) + client.log_text()
            assert wait_until(lambda: CLAIM_REFUSED in client.log_text(), timeout=30), client.log_text()
            refused = [line for line in client.log_text().splitlines() if CLAIM_REFUSED in line]
            assert any("192.0.2.50" in line and "-1064" in line for line in refused), refused
            assert loopback_log.read_text().count(CONFIRMATION) == 2, loopback_log.read_text()
        finally:
            standin.close()
            os.killpg(loopback.pid, signal.SIGINT)
            loopback.wait(timeout=10)
            client.close()


def queued_for_encryption(client: instance.Instance) -> int:
    shown = client.tool(str(client.install / "vpn"), "stats", "Crypto").stdout
    found = re.search(r"Crypto/User Encrypted Packets Queued: (\d+)", shown)
    return int(found.group(1)) if found else 0


def test_with_clustering_on_but_no_cluster_the_driver_answers_as_a_single_node(stage):
    """Clustering switched on in the driver, but no cluster behind it. A packet that this node
    forwards into the tunnel that node 1 owns has no other node to go to: this node's own tunnel
    step takes it (the tunnel daemon drops it, as not its owner), and nothing of it leaves in the
    clear. The interfaces' rates read as stored, and the loss of the link changes nothing."""
    with netlab.Lab(gateway=False) as lab:
        # A host of the client's network sends to the protected network through the client, which
        # does not forward by itself; the wire answers for the tunnel's gateway.
        host = lab.add_host("h", FORWARDED_HOST)
        host.ip("route", "add", PROTECTED_NET, "via", CLIENT_ADDRESS)
        lab.wire.ip("addr", "add", GATEWAY_ADDRESS + "/24", "dev", "br0")
        lab.client.run("sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        assert wait_until(lambda: pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        client = static_client(lab, stage, NODE_MAP, local_network="192.0.2.0 255.255.255.0")
        standin = StandIn(lab.client, "1=0", "2=0")
        try:
            client.start()
            starts_owned_by_node_1(client)
            vpn = str(client.install / "vpn")
            assert client.tool(vpn, "set", "Callout/Clustering", "True").returncode == 0
            assert "Callout/Clustering: True" in client.tool(vpn, "stats", "Callout").stdout
            assert "Transmit rate: 0" in client.tool(vpn, "stats", "Interface").stdout

            mac = lab.client.run("cat", "/sys/class/net/eth0/address").stdout.strip()
            in_clear = Capture(lab, "clear.txt", f"ether src {mac} and net {PROTECTED_NET}")
            before = queued_for_encryption(client)
            for _ in range(5):
                host.run("python3", "-c", SEND_DATAGRAM)
            assert wait_until(lambda: queued_for_encryption(client) >= before + 5, timeout=10), \
                client.tool(vpn, "stats").stdout
            in_clear.stop()
            assert not in_clear.packets(), in_clear.text()

            lab.wire.ip("link", "set", "cl0", "down")
            assert wait_until(lambda: "NO-CARRIER" in lab.client.run("ip", "link", "show", "eth0").stdout)
            lab.wire.ip("link", "set", "cl0", "up")
            assert wait_until(lambda: pings(lab.client, GATEWAY_ADDRESS), timeout=30)
            assert client.driver.poll() is None, client.logs()
        finally:
            standin.close()
            client.close()


def test_a_node_map_that_does_not_parse_is_reported_and_leaves_every_tunnel_owned_here(stage):
    with netlab.Lab(gateway=False) as lab:
        # A mask must follow "@", and a long run of stray characters is ignored on the way.
        broken = NODE_MAP.replace("192.0.2.2@255.255.255.0 }", "192.0.2.2@ }")
        client = static_client(lab, stage, "!" * 100000 + broken)
        standin = StandIn(lab.client, "1=0", "2=0")
        try:
            client.start()
            assert wait_until(lambda: "cluster.cf could not be read (line" in client.log_text(), timeout=30), \
                client.logs()
            assert wait_until(lambda: owned_here(client) is True, timeout=30), dump(client) + client.log_text()
            # Without a node map the daemons ask the control daemon nothing.
            assert not [line for line in standin.lines if line.startswith("request")], standin.lines
        finally:
            standin.close()
            client.close()


# The client's address is the first of the shared addresses of its network: the first up node
# answers for it.
IKE_NODE_MAP = """\
node { id: 1 interface { ip: 192.0.2.50@255.255.255.0 } }
node { id: 2 interface { ip: 192.0.2.2@255.255.255.0 } }
vip { 192.0.2.3@255.255.255.0 192.0.2.2@255.255.255.0 }
"""


def test_a_negotiated_tunnels_template_follows_the_node_that_answers_for_its_gateway(stage, tmp_path):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "ikehostd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    ike.make_pki(tmp_path, tmp_path / "gateway")
    with netlab.Lab(gateway=False) as lab:
        client = ike.IkeClient(lab, stage, False, tmp_path, settings="gorvakd=1\n")
        standin = StandIn(lab.client, "1=0", "2=0")
        try:
            (client.install / "cluster.cf").write_text(IKE_NODE_MAP)
            client.start()
            assert standin.saw("flags 0x200000", timeout=30), standin.lines + [client.logs()]
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            # Node 1 is up: it answers for 192.0.2.2; while it is down, this node does.
            starts_owned_by_node_1(client)
            follows_node_1(client, standin)
        finally:
            standin.close()
            client.close()
