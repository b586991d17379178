"""The interface list as a program of this system sees it, in a namespace of its own."""
from __future__ import annotations

import os
import shutil

from netlab import CLIENT_ADDRESS, Lab

from test_corvexsvc import STUB, stub_binary


def interfaces(lab: Lab, install, *names: str) -> dict[str, list[list[str]]]:
    env = dict(os.environ, VURIROZOD=str(install))
    result = lab.client.run(str(install / STUB), "--interfaces", *names, env=env)
    lines: dict[str, list[list[str]]] = {}
    for line in result.stdout.splitlines():
        kind, *rest = line.split()
        lines.setdefault(kind, []).append(rest)
    return lines


def test_adapters_are_found_by_their_whole_name_and_loopback_stays_with_many_addresses(stage):
    with Lab(gateway=False) as lab:
        install = lab.install_dir(stage)
        shutil.copy(stub_binary(stage), install / STUB)
        (install / "config.cf").write_text("firewall.max_ip_addresses=100\n")
        for name, address in (("eth1", "10.1.0.1/24"), ("eth10", "10.10.0.1/16")):
            lab.client.ip("link", "add", name, "type", "veth", "peer", "name", name + "p")
            lab.client.ip("addr", "add", address, "dev", name)
            lab.client.ip("link", "set", name, "up")

        lines = interfaces(lab, install, "eth1", "ETH10", "eth", "lo0")
        assert lines["entry"][-1] == ["lo0", "127.0.0.1"]
        assert {tuple(n) for n in lines["name"]} == {
            ("eth1", "10.1.0.1"), ("ETH10", "10.10.0.1"), ("eth", "none"), ("lo0", "127.0.0.1")}
        # eth1 keeps its own mask, not the one of eth10, whose name begins with it.
        assert {tuple(p) for p in lines["parms"]} == {
            ("eth0", CLIENT_ADDRESS, "255.255.255.0"), ("eth1", "10.1.0.1", "255.255.255.0"),
            ("eth10", "10.10.0.1", "255.255.0.0")}

        extra = [f"192.0.2.{n}" for n in range(10, 80)]
        for address in extra:
            lab.client.ip("addr", "add", address + "/24", "dev", "eth0")
        lines = interfaces(lab, install)
        entries = lines["entry"]
        assert len(entries) == 1 + len(extra) + 2 + 1
        assert entries[0] == ["eth0", CLIENT_ADDRESS] and entries[1] == ["eth0:1", extra[0]]
        assert entries[-1] == ["lo0", "127.0.0.1"]
        # The address list is taken through a buffer of 64 entries: cut short, it keeps loopback.
        addresses = [a[0] for a in lines["address"]]
        assert len(addresses) == 64 and addresses[-1] == "127.0.0.1"
