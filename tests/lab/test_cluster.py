"""Static tunnels on a node of a gateway cluster: statictund and tunmgrd talk to a stand-in for the
cluster's control daemon, and the ownership of a tunnel on a shared address follows a node's change
of state. This system is node 2 of two; the up node with the lowest id owns the tunnel.
"""
from __future__ import annotations

import pathlib
import re
import subprocess
import threading

import pytest

import instance
import netlab
import statictun
from netlab import wait_until
from test_tunmgrd_messages import send_raw

OWNED_HERE = 0x200000
NODE_MAP = """\
# node 1 is another machine; node 2 has this client's address
node { id: 1 interface { ip: 192.0.2.50@255.255.255.0 } }
node { id: 2 interface { ip: 192.0.2.2@255.255.255.0 } }
vip { 192.0.2.2@255.255.255.0 192.0.2.1@255.255.255.0 }
"""


class StandIn:
    """gorvakd_standin.py in the client's namespace, steered through its standard input."""

    def __init__(self, namespace: netlab.Namespace, *states: str):
        script = pathlib.Path(__file__).with_name("gorvakd_standin.py")
        args = [a for s in states for a in ("--state", s)]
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

    def set_state(self, node: int, state: int) -> None:
        self.process.stdin.write(f"state {node} {state}\n")
        self.process.stdin.flush()
        assert self.saw(f"notified {node} {state}"), self.lines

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


def test_a_static_tunnel_on_a_shared_address_follows_the_lowest_up_node(stage):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "statictund"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    with netlab.Lab(gateway=False) as lab:
        client = instance.Instance(lab, stage, lab.client, ["logkeeper", "tunmgrd", "statictund"],
                                   "gorvakd=1\ntunmgrd.notify_statictund=1\ntunmgrd.notify_ikehostd=0\n")
        standin = StandIn(lab.client, "1=0", "2=0")
        try:
            (client.install / "cluster.cf").write_text(NODE_MAP)
            keys = statictun.Keys.random(statictun.TRANSFORMS[0])
            (client.install / "vpn.cf").write_text(statictun.vpn_cf_line(keys, client.seal) + "\n")
            client.start()
            # Both daemons ask the node states; statictund registers for their changes.
            assert standin.saw("request 1 ", timeout=30), standin.lines + [client.logs()]
            assert standin.saw("flags 0x200000"), standin.lines
            # Node 1 is up and has the lower id: the tunnel is not this node's.
            def owned_here() -> bool | None:
                flags = tunnel_flags(client, lab.client)
                return None if flags is None else bool(flags & OWNED_HERE)

            assert wait_until(lambda: owned_here() is not None, timeout=30), dump(client) + client.log_text()
            assert owned_here() is False, dump(client)

            # Node 1 goes down: statictund loads the tunnel again, now owned here.
            standin.set_state(1, 3)
            assert wait_until(lambda: owned_here() is True, timeout=30), dump(client) + client.log_text()

            # Node 1 is back: the tunnel goes back to it.
            standin.set_state(1, 0)
            assert wait_until(lambda: owned_here() is False, timeout=30), dump(client) + client.log_text()
        finally:
            standin.close()
            client.close()
