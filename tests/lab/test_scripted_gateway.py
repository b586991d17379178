"""The scripted gateway against the kit as initiator: each private behaviour of the maker's
gateway that the script can play, as both ends see it; certificates in main mode; and a
negotiated tunnel carried by our own data path on both sides to a host behind the gateway."""
from __future__ import annotations

import dataclasses
import pathlib
import subprocess

import pytest

from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_HOST, Lab, wait_until
from scripted_gateway import (CLIENT_PASSWORD, GATEWAY_PASSWORD, INNER_ADDRESS, UDP_ECHO_PORT, DataPath,
                              ScriptedGateway, make_profiles, run_client)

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
    Row("xauth-accepted", "xauth check alice wonderland\nxauth-type 32772\n", ("xauth",),
        client=("XAUTH asked type=32772 user password", "XAUTH status 1"),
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


def test_main_mode_with_certificates_and_quick_mode(stage, tmp_path, profiles):
    script = f"profile {profiles.gateway} {GATEWAY_PASSWORD}\nid dn:\npeer dn:\nprotect 198.51.100.0/24\n"
    with Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gateway:
        gateway.start()
        result = run_client(lab, stage, *profiles.client_options(), "--mode", "main", "--local-id", "dn:",
                            "--remote-id", "dn:", "quick=198.51.100.0/24,esp=aes", "quick=192.0.2.0/24",
                            cwd=tmp_path)
        log = f"client:\n{result.stdout}{result.stderr}\ngateway:\n{gateway.output()}"
        # The second quick mode asks for a network the gateway does not protect.
        assert result.returncode != 0 and lines_of(result.stdout, "QUICK done remote=198.51.100.0/24"), log
        assert lines_of(result.stdout, "NOTIFY error 18 INVALID_ID_INFORMATION"), log
        assert gateway.wait_for("IDENTITY kind=3 matches=1"), log
        assert gateway.wait_for(f"QUICK done local=198.51.100.0/24 remote={CLIENT_ADDRESS}/32 esp=12 auth=2"), log
        assert gateway.wait_for("QUICK refused local=192.0.2.0/24"), log


UDP_PROBE = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for attempt in range(5):
    s.sendto(b"through the tunnel", (sys.argv[1], int(sys.argv[2])))
    try:
        print(s.recvfrom(100)[0].decode())
        break
    except socket.timeout:
        pass
"""


def esp_and_clear(capture: str) -> tuple[int, int]:
    packets = [line for line in capture.splitlines() if " > " in line]
    return (sum("ESP" in line for line in packets), sum("ESP" not in line for line in packets))


def test_a_negotiated_tunnel_carries_ping_and_udp_through_our_data_path_on_both_sides(stage, tmp_path, profiles):
    script = profiles.aggressive() + "protect 198.51.100.0/24\ndatapath\n"
    with Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script, protected_host=True) as gateway:
        gateway.start(datapath=True)
        gateway.start_udp_echo()
        client = DataPath(lab, lab.client, stage, "client")
        try:
            client.start()
            capture_log = lab.root / "capture.log"
            capture = lab.start(lab.wire, "tcpdump", "-l", "-n", "-i", "br0", "esp or icmp or udp port 5002",
                                log="capture.log")
            assert wait_until(lambda: capture_log.exists() and "listening" in capture_log.read_text(), timeout=10)
            result = run_client(lab, stage, *profiles.client_options(), *CLIENT_PSK, "--datapath",
                                "quick=198.51.100.0/24", cwd=tmp_path, env=client.env())
            log = (f"client:\n{result.stdout}{result.stderr}\ngateway:\n{gateway.output()}\n"
                   f"{gateway.datapath.logs()}{client.logs()}")
            assert result.returncode == 0 and lines_of(result.stdout, "TUNNEL added"), log
            assert gateway.wait_for("TUNNEL added"), log
            # The gateway's own address on the protected network answers a ping; the host behind
            # it echoes a datagram.
            ping = lab.client.run("ping", "-c", "3", "-W", "2", INNER_ADDRESS, check=False, timeout=30)
            assert ping.returncode == 0, ping.stdout + log
            echo = lab.client.run("python3", "-c", UDP_PROBE, PROTECTED_HOST, str(UDP_ECHO_PORT), check=False,
                                  timeout=30)
            assert echo.stdout.strip() == "through the tunnel", echo.stdout + echo.stderr + log
            # Three pings and the datagram, each way: all of it ESP.
            wait_until(lambda: esp_and_clear(capture_log.read_text())[0] >= 8, timeout=10)
            capture.send_signal(subprocess.signal.SIGINT)
            capture.wait(timeout=10)
            esp, clear = esp_and_clear(capture_log.read_text())
            assert esp >= 8 and clear == 0, capture_log.read_text() + log
        finally:
            client.close()


def test_after_a_nat_report_the_tunnel_goes_in_udp_to_port_786(stage, tmp_path, profiles):
    # The gateway reports another source port than the client's own: the client is behind a NAT.
    script = profiles.aggressive() + "protect 198.51.100.0/24\nnat translated\n"
    with Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gateway:
        gateway.start()
        client = DataPath(lab, lab.client, stage, "client")
        try:
            client.start()
            result = run_client(lab, stage, *profiles.client_options(), *CLIENT_PSK, "--datapath", "nat",
                                "quick=198.51.100.0/24", "keepalive", cwd=tmp_path, env=client.env())
            log = f"client:\n{result.stdout}{result.stderr}\ngateway:\n{gateway.output()}\n{client.logs()}"
            assert result.returncode == 0 and lines_of(result.stdout, "TUNNEL added id="), log
            assert lines_of(result.stdout, "TUNNEL added")[0].endswith(" udp"), log
            assert gateway.wait_for(f"KEEPALIVE from {CLIENT_ADDRESS}:500 size=1"), log
            # The gateway's inbound SPI is the client's outbound one.
            quick = gateway.wait_for("QUICK done")
            inbound = [word.split(":")[1] for word in quick.split() if word.startswith("in=")]
            lab.client.run("ping", "-c", "2", "-W", "1", INNER_ADDRESS, check=False, timeout=30)
            line = gateway.wait_for("ENCAPSULATED", timeout=10)
            assert line and f"from {CLIENT_ADDRESS}:" in line and f"spi={inbound[0]}" in line, log
        finally:
            client.close()
