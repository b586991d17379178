"""The scripted gateway against the kit as initiator: each private behaviour of the maker's
gateway that the script can play, as both ends see it; certificates in main mode; and a
negotiated tunnel carried by our own data path on both sides to a host behind the gateway."""
from __future__ import annotations

import dataclasses
import pathlib
import subprocess

import pytest

import netlab
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_HOST, Lab, wait_until
from scripted_gateway import (CLIENT_PASSWORD, GATEWAY_PASSWORD, DataPath, ScriptedGateway, make_profiles,
                              run_client)

PSK = "correct horse battery staple"
CLIENT_PSK = ("--psk", PSK, "--local-id", "fqdn:client.example", "--remote-id", f"ip:{GATEWAY_ADDRESS}")


@dataclasses.dataclass
class Profiles:
    gateway: pathlib.Path
    client: pathlib.Path

    def aggressive(self) -> str:
        return f"profile {self.gateway} {GATEWAY_PASSWORD}\npsk {PSK}\npeer fqdn:client.example\n"

    def client_options(self) -> tuple[str, ...]:
        return ("--profile", str(self.client), "--password", CLIENT_PASSWORD)


@pytest.fixture(scope="module")
def profiles(tmp_path_factory) -> Profiles:
    return Profiles(*make_profiles(tmp_path_factory.mktemp("pki")))


@dataclasses.dataclass
class Row:
    name: str
    script: str
    steps: tuple[str, ...]
    client: tuple[str, ...]  # lines the client must print
    gateway: tuple[str, ...] = ()  # lines the gateway must print
    options: tuple[str, ...] = ()


ROWS = [
    Row("xauth-accepted", "xauth check alice wonderland\n", ("xauth",),
        client=("XAUTH asked user password", "XAUTH status 1"),
        gateway=("XAUTH reply user=alice password=match", "XAUTH status 1", "XAUTH acked"),
        options=("--user", "alice", "--secret", "wonderland")),
    Row("xauth-wrong-password", "xauth check alice wonderland\n", ("xauth",),
        client=("XAUTH status 0",), gateway=("XAUTH reply user=alice password=given", "XAUTH status 0"),
        options=("--user", "alice", "--secret", "looking-glass")),
    Row("xauth-refused", "xauth refuse\n", ("xauth",), client=("XAUTH status 0",), gateway=("XAUTH acked",),
        options=("--user", "bob", "--secret", "x")),
    Row("xauth-unanswered", "xauth silent\n", ("xauth",), client=("XAUTH asked", "XAUTH no status"),
        gateway=("XAUTH status withheld",), options=("--user", "bob", "--secret", "x")),
    Row("settings-with-continuation",
        "dns 10.1.0.53 10.1.0.54\nwins 10.1.0.137\nsetting 7\nthreshold 3\nper-reply 1\n"
        "tunnel 198.51.100.0/24 esp=aes pfs=2 life=480\ntunnel 203.0.113.0/24 esp=3des hash=md5 filter=12\n"
        "filter allow 12 6 0-65535 80-80\n",
        ("settings",),
        client=("SETTINGS requests=2 dns=10.1.0.53,10.1.0.54 wins=10.1.0.137 setting=7 threshold=3 "
                "tunnels=198.51.100.0/24:10:2:2:0:480,203.0.113.0/24:5:1:0:12:60 filters=12:1:6:80-80",),
        gateway=("SETTINGS sent tunnels=1 of 2 more", "SETTINGS sent tunnels=2 of 2")),
    Row("settings-without-lists", "dns 10.1.0.53\n", ("settings",),
        client=("SETTINGS requests=1 dns=10.1.0.53 wins=- setting=- threshold=- tunnels=- filters=-",)),
    Row("nat-translated", "nat translated\n", ("nat", "keepalive"),
        client=(f"NAT gateway-view local={CLIENT_ADDRESS}:1500 gateway={GATEWAY_ADDRESS}:500 state=2",),
        gateway=("NAT request answered", f"KEEPALIVE from {CLIENT_ADDRESS}:500 size=1")),
    Row("nat-none", "nat none\n", ("nat",),
        client=(f"NAT gateway-view local={CLIENT_ADDRESS}:500 gateway={GATEWAY_ADDRESS}:500 state=3",)),
    Row("nat-asked-by-gateway", "nat-ask\n", ("wait=3",), client=("NAT asked",),
        gateway=(f"NAT client-view local={CLIENT_ADDRESS}:500 gateway={GATEWAY_ADDRESS}:500",)),
    Row("probe-answered", "", ("probe",), client=("PROBE answered",), gateway=("PROBE received, answered",)),
    Row("probe-ignored", "probe ignore\n", ("probe",), client=("PROBE unanswered",),
        gateway=("PROBE received, ignored",)),
    Row("probe-by-gateway", "probe-send\n", ("wait=3",), client=("PROBE received",), gateway=("PROBE sent",)),
    Row("notify-suspended", "notify suspended\n", ("expect-notify",),
        client=("NOTIFY received 32770 TERVANE_GW_SUSPENDED",), gateway=("NOTIFY sent 32770",)),
    Row("notify-disconnected-after-quick", "notify disconnected\nnotify-after quick\n",
        ("quick=198.51.100.0/24", "expect-notify"),
        client=("NOTIFY received 32769 TERVANE_MOBILE_DISCONNECTED",), gateway=("QUICK done", "NOTIFY sent 32769")),
    Row("notify-from-client", "", ("notify=32769", "wait=2"), client=("NOTIFY sent 32769",),
        gateway=("NOTIFY received 32769 TERVANE_MOBILE_DISCONNECTED",)),
]


def lines_of(text: str, prefix: str) -> list[str]:
    return [line for line in text.splitlines() if line.startswith(prefix)]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_the_scripted_gateway_plays_each_private_behaviour(stage, tmp_path, profiles, row):
    with Lab(gateway=False) as lab, ScriptedGateway(lab, stage, profiles.aggressive() + row.script) as gateway:
        gateway.start()
        result = run_client(lab, stage, *profiles.client_options(), *CLIENT_PSK, *row.options, *row.steps,
                            cwd=tmp_path)
        log = f"client:\n{result.stdout}{result.stderr}\ngateway:\n{gateway.output()}"
        assert result.returncode == 0, log
        # Both ends name themselves as the maker's products do.
        assert lines_of(result.stdout, "VENDOR Tervane Velamax Server [V8.1] maker=1 version=8.1"), log
        assert gateway.wait_for("VENDOR Tervane Mobile Velamax Client [V8.0]"), log
        for expected in row.client:
            assert lines_of(result.stdout, expected), f"{expected!r} missing\n{log}"
        for expected in row.gateway:
            assert gateway.wait_for(expected, timeout=5), f"{expected!r} missing\n{log}"
