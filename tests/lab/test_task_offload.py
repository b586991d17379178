"""IPsec task offload against the lab gateway: plmxvpn with the software offload adapter carries a
hand-keyed 3DES/SHA-1 tunnel. The tunnel daemon encrypts and decrypts the first packets; once it
has keyed the tunnel into the driver, the driver builds the headers and its offload adapter does
the cryptography, so that the bulk of a TCP exchange never reaches the daemon. Without the
setting the same tunnel stays on the daemon's path, and so it does over the second binding,
plmxfuse, which has no task offload: there the service hands the driver its named events.
"""
from __future__ import annotations

import re

import pytest

import netlab
import statictun
from netlab import GATEWAY_ADDRESS, PROTECTED_HOST, PROTECTED_NET, wait_until
from test_static_tunnel import (BULK_BYTES, CLIENT, DATAGRAM_BYTES, SERVERS, Capture, Client,  # noqa: F401
                                gateway_cached, ns_run, pings)

# The capability words: AH MD5 and SHA-1 (for ESP's authentication), ESP triple DES in both modes,
# sending and receiving.
OFFLOAD_WORDS = "0 0 0 0 0x3 0xF4"
PARAMETERS = "System\\CurrentControlSet\\Services\\plmxvpn\\Parameters\\"


class FuseClient(Client):
    """The same installation over plmxfuse and its hook library."""
    driver_program = "plmxfuse"

    def __init__(self, lab: netlab.Lab, stage, keys: statictun.Keys):
        super().__init__(lab, stage, keys)
        with open(self.install / "config.cf", "a") as config:
            config.write("corvexsvc.driver_binding=plmxfuse\n")
        with open(self.install / "registry.cf", "a") as registry:
            registry.write("System\\CurrentControlSet\\Services\\plmxfuse\\Parameters\\StartupInterval=0\n")


def crypto_counters(client: Client) -> dict[str, int]:
    shown = client.tool(str(client.install / "vpn"), "stats", "Crypto").stdout
    return {name.strip(): int(value) for name, value in re.findall(r"Crypto/([^:]+):\s*(\d+)", shown)}


def start_gateway(lab: netlab.Lab, keys: statictun.Keys) -> None:
    gateway = lab.gateway
    assert wait_until(lambda: pings(lab.client, GATEWAY_ADDRESS), timeout=30)
    for command in statictun.gateway_commands(keys):
        gateway.run(command)
    (gateway.directory / "servers.py").write_text(SERVERS)
    gateway.run(f"setsid nohup python3 /run/lab/servers.py {PROTECTED_HOST} {BULK_BYTES} "
                ">/run/lab/servers.log 2>&1 </dev/null &")
    log = gateway.directory / "servers.log"
    assert wait_until(lambda: log.exists() and "listening" in log.read_text(errors="replace"), timeout=60)
    lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)


def exchange(lab: netlab.Lab, client: Client) -> None:
    result = ns_run(lab.client, "python3", "-c", CLIENT, PROTECTED_HOST, str(BULK_BYTES), str(DATAGRAM_BYTES),
                    timeout=300)
    lines = dict(line.split(" ", 1) for line in result.stdout.split("\n") if " " in line)
    failure = result.stdout + result.stderr + client.logs()
    assert lines.get("udp") == "True", failure
    assert lines.get("up") == "True", failure
    assert lines.get("down") == str(BULK_BYTES), failure


@pytest.mark.parametrize("offload, binding", [(True, "plmxvpn"), (False, "plmxvpn"), (True, "plmxfuse")],
                         ids=["offloaded", "daemon", "plmxfuse"])
def test_a_3des_sha1_tunnel_is_carried_by_the_offload_adapter_after_its_first_packets(stage, gateway_cached,
                                                                                       offload, binding):
    for program in (binding, "corvexsvc", "logkeeper", "tunmgrd", "statictund", "vpn"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    transform = next(t for t in statictun.TRANSFORMS if t.name == "esp-3des-sha1")
    keys = statictun.Keys.random(transform)
    with netlab.Lab() as lab:
        start_gateway(lab, keys)
        client = (FuseClient if binding == "plmxfuse" else Client)(lab, stage, keys)
        # The second binding offers no task offload: the setting is plmxvpn's alone.
        if offload:
            with open(client.install / "registry.cf", "a") as registry:
                registry.write(f"{PARAMETERS}SoftwareIpsecOffload={OFFLOAD_WORDS}\n")
        try:
            client.start()
            assert wait_until(lambda: pings(lab.client, PROTECTED_HOST), timeout=60, step=0.5), client.logs()
            in_clear = Capture(lab, "clear.txt", f"net {PROTECTED_NET}")
            before = crypto_counters(client)
            exchange(lab, client)
            after = crypto_counters(client)
            assert not in_clear.packets(), in_clear.stop()
            assert client.driver.poll() is None, client.logs()
            by_kernel = after["Kernel Encrypted Packets"] - before["Kernel Encrypted Packets"]
            by_daemon = after["User Encrypted Packets Queued"] - before["User Encrypted Packets Queued"]
            decrypted = after["Kernel Decrypted Packets"] - before["Kernel Decrypted Packets"]
            if binding == "plmxfuse":
                assert after["Hardware Encryption Available"] == 0, after
                assert by_kernel == 0 and decrypted == 0, after
                assert by_daemon > 300, after
            elif offload:
                assert after["Hardware Encryption Available"] != 0, after
                # A megabyte each way: hundreds of segments, of which the daemon saw only the first.
                assert by_kernel > 300, (after, client.logs())
                assert decrypted > 300, (after, client.logs())
                assert by_daemon < 50, after
            else:
                assert by_kernel == 0 and decrypted == 0, after
                assert by_daemon > 300, after
        finally:
            client.close()
