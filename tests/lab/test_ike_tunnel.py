"""Negotiated tunnels against the lab gateway: the client runs plmxvpn and the service with
logkeeper, tunmgrd and ikehostd over policy files; the test plays the console (daemon 9) and sends
Startup, Reconfig and Rekey. Traffic to the protected network meets the template, which makes
ikehostd negotiate; from then on ping and bulk TCP go through the tunnel, and a Rekey gives a new
tunnel that carries them too. Aggressive mode with a pre-shared key and main mode with certificates.
"""
from __future__ import annotations

import pathlib
import re
import subprocess

import pytest

import instance
import netlab
import test_static_tunnel as static
from logfiles import unfilled_slots
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_HOST, PROTECTED_NET, run, wait_until

PSK = "correct horse battery staple"
CLIENT_ID = "client.example"
DEFAULT_PASSWORD = "P4rtridgeW1ng"
PROFILE_PASSWORD = "profile"
IKE_PORT = 424
STARTUP, RECONFIG, REKEY = 18, 6, 10
STARTUP_BODY = 132

CHILD = """
    children {{
      office {{
        local_ts = 198.51.100.0/24
        remote_ts = {client}/32
        esp_proposals = {esp}
      }}
    }}"""

PSK_GATEWAY = """
connections {{
  client {{
    version = 1
    aggressive = yes
    remote_addrs = {client}
    proposals = 3des-sha1-modp1024
    local {{
      auth = psk
      id = {gateway}
    }}
    remote {{
      auth = psk
      id = {client_id}
    }}{child}
  }}
}}
secrets {{
  ike {{
    secret = "{psk}"
  }}
}}
"""

RSA_GATEWAY = """
connections {{
  client {{
    version = 1
    remote_addrs = {client}
    proposals = 3des-sha1-modp1024
    local {{
      auth = pubkey
      certs = gateway.pem
    }}
    remote {{
      auth = pubkey
      cacerts = client-ca.pem
    }}{child}
  }}
}}
"""

# Sends one request as the console from inside the namespace; prints the answer's status.
REQUEST = r"""
import socket, struct, sys
kind, tunnel, body = int(sys.argv[1]), int(sys.argv[2], 0), bytes.fromhex(sys.argv[3])
message = b"V" + struct.pack("<IIIII", 21 + len(body), kind, 9, 2, tunnel) + body
s = socket.create_connection(("127.0.0.1", %d), timeout=10)
s.settimeout(120)
s.sendall(message)
reply = b""
while len(reply) < 22:
    piece = s.recv(64)
    if not piece:
        break
    reply += piece
print(reply[21] if len(reply) >= 22 and reply[:1] == b"V" else "closed")
""" % IKE_PORT


# Datagrams of garbage and of a truncated ISAKMP header to the client's IKE port.
JUNK = r"""
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[1], 500))
except OSError:
    s.bind((sys.argv[1], 0))
for payload in (os.urandom(64), os.urandom(8) + bytes(20), b"\xff" * 1601, os.urandom(28)):
    s.sendto(payload, (sys.argv[2], int(sys.argv[3])))
"""


def make_pki(directory: pathlib.Path, gateway_directory: pathlib.Path, gateway_name: str = "gateway",
             foreign_ca: bool = False) -> None:
    """A CA, the gateway's certificate (named as asked, or from a CA of its own), the client's
    profile, and the default profile."""
    def openssl(*argv: str) -> None:
        run("openssl", *argv, cwd=directory)

    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                "-days", "2", "-subj", f"/C=US/O=Lab/CN={ca}")
    for name, subject in (("gateway", gateway_name), ("client", "client")):
        issuer = "other-ca" if foreign_ca and name == "gateway" else "ca"
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/C=US/O=Lab/CN={subject}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2")
    openssl("pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem", "-certfile", "ca.pem",
            "-passout", f"pass:{PROFILE_PASSWORD}", "-out", "profile.p12")
    openssl("pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem", "-certfile", "ca.pem",
            "-passout", f"pass:{DEFAULT_PASSWORD}", "-out", "default.p12")
    gateway_ca = "other-ca.pem" if foreign_ca else "ca.pem"
    for name, folder, target in ((gateway_ca, "x509ca", "ca.pem"), ("ca.pem", "x509ca", "client-ca.pem"),
                                 ("gateway.pem", "x509", "gateway.pem"), ("gateway.key", "private", "gateway.key")):
        (gateway_directory / folder).mkdir(parents=True, exist_ok=True)
        (gateway_directory / folder / target).write_bytes((directory / name).read_bytes())


class IkeClient(instance.Instance):
    """plmxvpn and the service with the log service, tunmgrd and ikehostd, over policy files."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path, certificates: bool, pki: pathlib.Path,
                 psk: str = PSK, settings: str = "",
                 vpn_policy: str = "MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG 3DES", transport: bool = False,
                 ike_policy: str = "AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2 LIFETIMEOUT 480", debug: int = 1):
        super().__init__(lab, stage, lab.client, ["logkeeper", "tunmgrd", "ikehostd"],
                         f"tunmgrd.notify_statictund=0\ntunmgrd.notify_ikehostd=1\nikehostd.debug={debug}\n" + settings)
        (self.install / "isakmp.ini").write_text("")
        (self.install / "isakmp.epf").write_bytes((pki / "default.p12").read_bytes())
        if certificates:
            (self.install / "profile.p12").write_bytes((pki / "profile.p12").read_bytes())
            # Both names, as the certificate utilities write them: the library looks for the first.
            (self.install / "entrust.cf").write_text(
                "Entrust_client_ini_file=isakmp.ini\nEntrust_client_profile_file=profile.p12\n")
            local_id, remote = "{c=US, o=Lab, cn=client}", "{c=US, o=Lab, cn=gateway} AUTH_METHOD RSA_SIG"
        else:
            local_id, remote = CLIENT_ID, f"{GATEWAY_ADDRESS} AUTH_METHOD SHARED_KEY SHARED_KEY_VAL {self.seal(psk)}"
        (self.install / "netent.cf").write_text(
            f"SG local IP {CLIENT_ADDRESS} ENABLE_IKE 1 PHASE1_ID {local_id}\n"
            f"SG gw IP {GATEWAY_ADDRESS} ENABLE_IKE 1 PHASE1_ID {remote}\n"
            f"HOST me IP {CLIENT_ADDRESS}\n"
            "SUBNET office IP 198.51.100.0 SUBNETMASK 255.255.255.0\n"
            f"HOST gateway IP {GATEWAY_ADDRESS}\n")
        (self.install / "ikephase1.cf").write_text(f"IKEPOL ike {ike_policy}\n")
        (self.install / "vpnpolicy.cf").write_text(f"VPNPOL vpn TYPE IPSEC_IKE {vpn_policy} LIFE_TIMEOUT 60\n")
        remote_entity = "HOST REM_ENT_NAME gateway" if transport else "SUBNET REM_ENT_NAME office"
        (self.install / "vpnsp.cf").write_text(
            "SP_HANDLE 1 SP_NAME sp VPNPOL vpn IKEPOL ike LOC_ENT_TYPE HOST LOC_ENT_NAME me "
            f"REM_ENT_TYPE {remote_entity} LOC_SG local REM_SG gw\n")
        self.password = PROFILE_PASSWORD if certificates else ""

    def request(self, kind: int, tunnel: int = 0, body: bytes = b"") -> str:
        result = static.ns_run(self.lab.client, "python3", "-c", REQUEST, str(kind), hex(tunnel), body.hex(),
                               timeout=150)
        return result.stdout.strip() + result.stderr.strip()

    def startup(self) -> str:
        body = self.password.encode().ljust(STARTUP_BODY, b"\0")
        return self.request(STARTUP, body=body)

    def tunnels_up(self) -> list[int]:
        return [int(t, 16) for t in re.findall(r"A tunnel with gateway .* is up \(0x([0-9a-fA-F]+)\)", self.log_text())]


# Bulk TCP of the tables, smaller than the static test's: the emulated gateway is slow.
TABLE_BULK = 256 * 1024


def start_servers(lab: netlab.Lab, target: str, size: int) -> None:
    (lab.gateway.directory / "servers.py").write_text(static.SERVERS)
    lab.gateway.run(f"setsid nohup python3 /run/lab/servers.py {target} {size} "
                    ">/run/lab/servers.log 2>&1 </dev/null &")


def carries_traffic(lab: netlab.Lab, client: IkeClient, target: str = PROTECTED_HOST,
                    size: int = static.BULK_BYTES) -> None:
    assert wait_until(lambda: static.pings(lab.client, target), timeout=90, step=1), client.logs()
    result = static.ns_run(lab.client, "python3", "-c", static.CLIENT, target, str(size),
                           str(static.DATAGRAM_BYTES), timeout=300)
    lines = dict(line.split(" ", 1) for line in result.stdout.split("\n") if " " in line)
    assert lines.get("up") == "True", result.stdout + result.stderr + client.logs()
    assert lines.get("down") == str(size), result.stdout + result.stderr + client.logs()


def needs_lab(stage: pathlib.Path) -> None:
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "ikehostd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    if not pathlib.Path("/var/cache/ipsec-test-gateway/initrd").exists():
        pytest.skip("the lab gateway is not installed (tests/lab/gateway install)")


def gateway_config(certificates: bool, esp: str = "3des-sha1", proposals: str = "3des-sha1-modp1024",
                   psk: str = PSK, ah: bool = False, transport: bool = False) -> str:
    child = CHILD.format(client=CLIENT_ADDRESS, esp=esp)
    if ah:
        child = child.replace("esp_proposals", "ah_proposals")
    if transport:
        child = child.replace("local_ts = 198.51.100.0/24", f"local_ts = {GATEWAY_ADDRESS}/32\n        mode = transport")
    template = RSA_GATEWAY if certificates else PSK_GATEWAY
    return template.format(client=CLIENT_ADDRESS, gateway=GATEWAY_ADDRESS, client_id=CLIENT_ID, psk=psk,
                           child=child).replace("proposals = 3des-sha1-modp1024", f"proposals = {proposals}", 1)


@pytest.mark.parametrize("certificates", [False, True], ids=["aggressive-psk", "main-certificates"])
def test_a_negotiated_tunnel_carries_ping_and_tcp_and_survives_a_rekey(stage, certificates):
    needs_lab(stage)
    lab = netlab.Lab(gateway_config(certificates))
    make_pki(lab.root, lab.gateway.directory)
    with lab:
        gateway = lab.gateway
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        (gateway.directory / "servers.py").write_text(static.SERVERS)
        gateway.run(f"setsid nohup python3 /run/lab/servers.py {PROTECTED_HOST} {static.BULK_BYTES} "
                    ">/run/lab/servers.log 2>&1 </dev/null &")
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        client = IkeClient(lab, stage, certificates, lab.root)
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            carries_traffic(lab, client)
            first = client.tunnels_up()
            assert first, client.logs()
            recovery = (client.install / "isakmp_sa_active.pr").read_text()
            assert (f"R_SG_IP={GATEWAY_ADDRESS} R_IP=198.51.100.0 R_MASK=255.255.255.0 L_SG_IP={CLIENT_ADDRESS} "
                    f"L_IP={CLIENT_ADDRESS} L_MASK=255.255.255.255 L_SG_INITIATED?=1") in recovery, recovery
            # Junk on the IKE port, from the gateway and from a stranger, leaves the SAs usable.
            (lab.gateway.directory / "junk.py").write_text(JUNK)
            lab.gateway.run(f"python3 /run/lab/junk.py {GATEWAY_ADDRESS} {CLIENT_ADDRESS} 49152")
            lab.wire.ip("addr", "add", "192.0.2.77/24", "dev", "br0")
            assert static.ns_run(lab.wire, "python3", "-c", JUNK, "192.0.2.77", CLIENT_ADDRESS, "49152").returncode == 0
            assert "192.0.2.77, for which no gateway is configured" in client.log_text() or wait_until(
                lambda: "no gateway is configured" in client.log_text(), timeout=10), client.logs()
            assert client.request(RECONFIG) == "0", client.logs()
            # A Rekey from the console is answered with the negotiation's outcome: a new tunnel.
            assert client.request(REKEY, first[-1]) == "0", client.logs()
            assert len(client.tunnels_up()) > len(first), client.logs()
            carries_traffic(lab, client)
        finally:
            client.close()


# Counts, on the bridge, what the client sends to the protected network: in the clear, and as ESP.
WIRE_COUNTERS = f"""
table bridge watch {{
    counter clear {{ }}
    counter sealed {{ }}
    chain ike {{ }}
    chain forward {{
        type filter hook forward priority -10;
        ip saddr {CLIENT_ADDRESS} ip daddr {PROTECTED_NET} counter name clear
        ip saddr {CLIENT_ADDRESS} ip protocol esp counter name sealed
        udp dport 500 jump ike
    }}
}}
"""
BLOCK_IKE = "add rule bridge watch ike drop"
UNBLOCK_IKE = "flush chain bridge watch ike"


def load_rules(lab: netlab.Lab, rules: str) -> None:
    """nftables rules on the lab's bridge."""
    subprocess.run(["ip", "netns", "exec", lab.wire.name, "nft", "-f", "-"], input=rules, text=True, check=True)


def wire_count(lab: netlab.Lab, name: str) -> int:
    listing = lab.wire.run("nft", "list", "counter", "bridge", "watch", name).stdout
    return int(re.search(r"packets (\d+)", listing).group(1))


# Each failure ends the negotiation with an event that names its cause; no tunnel comes up and the
# template keeps dropping the traffic: none of it reaches the wire, in the clear or sealed.
FAILURES = [
    pytest.param(dict(certificates=False, gateway_psk="another key of twenty-odd characters"),
                 "pre-shared keys of the two sides differ", id="wrong-key"),
    pytest.param(dict(certificates=False, proposals="aes256-sha256-modp2048"), "NO-PROPOSAL-CHOSEN",
                 id="no-common-proposal"),
    pytest.param(dict(certificates=True, foreign_ca=True), "not issued by the profile's certification authority",
                 id="foreign-ca"),
    pytest.param(dict(certificates=True, gateway_name="somebody"), "does not speak for the configured identity",
                 id="another-identity"),
    pytest.param(dict(certificates=False, silent=True), "did not answer after every resend", id="silent-gateway"),
]


@pytest.mark.parametrize("case,text", FAILURES)
def test_a_failed_negotiation_names_its_cause_and_leaves_no_tunnel(stage, case, text):
    needs_lab(stage)
    certificates = case["certificates"]
    lab = netlab.Lab(gateway_config(certificates, proposals=case.get("proposals", "3des-sha1-modp1024"),
                                    psk=case.get("gateway_psk", PSK)))
    make_pki(lab.root, lab.gateway.directory, case.get("gateway_name", "gateway"), case.get("foreign_ca", False))
    with lab:
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        load_rules(lab, WIRE_COUNTERS)
        if case.get("silent"):
            lab.wire.run("nft", *BLOCK_IKE.split())
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        client = IkeClient(lab, stage, certificates, lab.root, settings="ikehostd.timeout=2\n")
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            static.pings(lab.client, PROTECTED_HOST)  # meets the template, which asks for a negotiation
            assert wait_until(lambda: text in client.log_text(), timeout=60, step=1), client.logs()
            assert not client.tunnels_up(), client.logs()
            assert not static.pings(lab.client, PROTECTED_HOST)
            assert (wire_count(lab, "clear"), wire_count(lab, "sealed")) == (0, 0), client.logs()
        finally:
            client.close()


# What the gateway starts on its own: a quick mode, a new phase 1, and a Delete of the tunnel,
# after which the client negotiates again by itself. Traffic goes on after each.
TUNNEL_UP = r"A tunnel with gateway .* is up"
PHASE1_DONE = r"Phase 1 with gateway .* is complete"
GATEWAY_ACTIONS = [
    ("quick mode", "swanctl --rekey --child office", TUNNEL_UP),
    ("phase 1", "swanctl --rekey --ike client --reauth", PHASE1_DONE),
    ("delete", "swanctl --terminate --child office", TUNNEL_UP),
]


def test_traffic_goes_on_through_what_the_gateway_starts(stage):
    needs_lab(stage)
    lab = netlab.Lab(gateway_config(False))
    make_pki(lab.root, lab.gateway.directory)
    with lab:
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        client = IkeClient(lab, stage, False, lab.root)
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            assert wait_until(lambda: static.pings(lab.client, PROTECTED_HOST), timeout=90, step=1), client.logs()
            for what, command, marker in GATEWAY_ACTIONS:
                def seen() -> int:
                    return len(re.findall(marker, client.log_text()))
                before = seen()
                lab.gateway.run(command + " >/dev/null 2>&1 || true")
                assert wait_until(lambda: seen() > before, timeout=60, step=1), \
                    what + "\n" + client.logs() + (lab.gateway.directory / "charon.log").read_text()[-3000:]
                assert wait_until(lambda: static.pings(lab.client, PROTECTED_HOST), timeout=30, step=1), \
                    what + "\n" + client.logs()
                if what == "quick mode":
                    # A tunnel that the gateway negotiated is listed as the gateway's.
                    recovery = client.install / "isakmp_sa_active.pr"
                    assert "L_SG_INITIATED?=0" in recovery.read_text(), recovery.read_text()
        finally:
            client.close()


# The gateway goes down without a word and comes back: its IKE daemon is killed, its kernel forgets
# the tunnels' keys and policies (but for the rule that its protected host answers only through a
# tunnel), and the daemon starts afresh.
RESTART_GATEWAY = (
    "pid=$(cat /run/charon.pid); kill -KILL $pid; while [ -e /proc/$pid ]; do sleep 0.1; done; rm -f /run/charon.pid; "
    "ip xfrm state flush; ip xfrm policy flush; "
    "ip xfrm policy add dst 198.51.100.0/24 dir in priority 2000000000 action block; rm -f /run/charon.vici; "
    "STRONGSWAN_CONF=/run/strongswan.conf setsid nohup /usr/lib/ipsec/charon >/dev/null 2>&1 </dev/null & "
    "until [ -S /run/charon.vici ]; do sleep 0.1; done; swanctl --load-all --noprompt --file /run/lab/swanctl.conf"
)

# Lines that each policy file rejects, beside the good ones; each names the record it refuses.
BAD_RECORDS = {
    "netent.cf": ("SG broken ENABLE_IKE 1 PHASE1_ID broken.example\n",
                  "The gateway broken has no address (IP); it is not loaded."),
    "vpnpolicy.cf": ("VPNPOL both TYPE IPSEC_IKE MODE TUNNEL PROT_ESP 1 PROT_AH 1 AUTH_ALG SHA1 ENC_ALG 3DES\n",
                     "The VPN policy both asks for AH and ESP together; it is not loaded."),
    "vpnsp.cf": ("SP_HANDLE 2 SP_NAME stray VPNPOL vpn COLOUR blue\n",
                 "The security policy stray holds the unknown keyword COLOUR; it is not loaded."),
}


def test_a_tunnel_comes_back_after_the_gateway_restarts_and_a_failed_rekey(stage):
    """Bad policy records are reported and the others load. After the gateway's restart a Rekey
    fails; the template then drops the traffic, neither in the clear nor under the old keys, and
    once the gateway answers again, traffic that meets the template brings the tunnel back."""
    needs_lab(stage)
    lab = netlab.Lab(gateway_config(False))
    make_pki(lab.root, lab.gateway.directory)
    with lab:
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        load_rules(lab, WIRE_COUNTERS)
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        client = IkeClient(lab, stage, False, lab.root, settings="ikehostd.timeout=2\n")
        for name, (line, _) in BAD_RECORDS.items():
            with open(client.install / name, "a") as file:
                file.write(line)
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            for _, text in BAD_RECORDS.values():
                assert text in client.log_text(), text + "\n" + client.logs()
            assert wait_until(lambda: static.pings(lab.client, PROTECTED_HOST), timeout=60, step=1), client.logs()
            first = client.tunnels_up()
            assert first, client.logs()

            lab.gateway.run(RESTART_GATEWAY)
            lab.wire.run("nft", *BLOCK_IKE.split())
            assert client.request(REKEY, client.tunnels_up()[-1]) not in ("0", "closed"), client.logs()
            assert "failed; the tunnel stays a template and drops its traffic" in client.log_text() or \
                "failed; no tunnel is up" in client.log_text(), client.logs()
            clear, sealed = wire_count(lab, "clear"), wire_count(lab, "sealed")
            assert not static.pings(lab.client, PROTECTED_HOST)
            assert (wire_count(lab, "clear"), wire_count(lab, "sealed")) == (clear, sealed), client.logs()

            lab.wire.run("nft", *UNBLOCK_IKE.split())
            assert wait_until(lambda: static.pings(lab.client, PROTECTED_HOST), timeout=60, step=1), \
                client.logs() + (lab.gateway.directory / "charon.log").read_text()[-3000:]
            assert len(client.tunnels_up()) > len(first), client.logs()
            assert not unfilled_slots(client.log_text()), unfilled_slots(client.log_text())
        finally:
            client.close()


# Drops the first copy of each IKE datagram on the bridge, in both directions: a copy is known by
# its sender, length, cookies and message ID, which a resend repeats.
FIRST_COPY_LOST = """
table bridge firstcopy {
    set seen {
        typeof ip saddr . udp length . @th,64,64 . @th,128,64 . @th,224,32
        size 4096
    }
    chain forward {
        type filter hook forward priority 0;
        udp dport 500 ip saddr . udp length . @th,64,64 . @th,128,64 . @th,224,32 @seen accept
        udp sport 500 ip saddr . udp length . @th,64,64 . @th,128,64 . @th,224,32 @seen accept
        udp dport 500 add @seen { ip saddr . udp length . @th,64,64 . @th,128,64 . @th,224,32 } drop
        udp sport 500 add @seen { ip saddr . udp length . @th,64,64 . @th,128,64 . @th,224,32 } drop
    }
}
"""


@pytest.mark.parametrize("certificates", [False, True], ids=["aggressive-psk", "main-certificates"])
def test_a_negotiation_completes_when_the_first_copy_of_each_datagram_is_lost(stage, certificates):
    needs_lab(stage)
    lab = netlab.Lab(gateway_config(certificates))
    make_pki(lab.root, lab.gateway.directory)
    with lab:
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        load_rules(lab, FIRST_COPY_LOST)
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        client = IkeClient(lab, stage, certificates, lab.root, settings="ikehostd.timeout=2\n")
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            assert wait_until(lambda: static.pings(lab.client, PROTECTED_HOST), timeout=75, step=1), \
                client.logs() + (lab.gateway.directory / "charon.log").read_text()[-3000:]
            # Both sides had to send again (nft cannot list the table once its set holds keys).
            assert "the message is sent again" in client.log_text(), client.logs()
            assert "retransmit" in (lab.gateway.directory / "charon.log").read_text()
        finally:
            client.close()


# The console's two constant policies, as the API library writes them: STRONG is MD5 and DES in
# both phases (group 2 in phase 1, PFS with group 1 in quick mode), VERY STRONG SHA1 and 3DES (group
# 2 in both).
STRONG_IKE = "AUTH_ALG MD5 ENC_ALG DES KE_TYPE GROUP2 LIFETIMEOUT 1080"
STRONG_VPN = "MODE TUNNEL PROT_AH 0 PROT_ESP 1 AUTH_ALG MD5 ENC_ALG DES COMPR_ALG <NONE> PFS 1 KE_TYPE GROUP1"
VERY_STRONG_IKE = "AUTH_ALG SHA1 ENC_ALG 3DES KE_TYPE GROUP2 LIFETIMEOUT 1080"
VERY_STRONG_VPN = "MODE TUNNEL PROT_AH 0 PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG 3DES COMPR_ALG <NONE> PFS 1 KE_TYPE GROUP2"

# Quick-mode transforms of the VPN policy against the gateway's: each gives a tunnel that carries
# ping and bulk TCP (for transport mode, to the gateway itself). A row may bring its IKE policy and
# the gateway's phase-1 proposal.
TRANSFORMS = [
    pytest.param(STRONG_VPN, dict(esp="des-md5-modp768", proposals="des-md5-modp1024", ike_policy=STRONG_IKE),
                 id="strong"),
    pytest.param(VERY_STRONG_VPN, dict(esp="3des-sha1-modp1024", ike_policy=VERY_STRONG_IKE), id="very-strong"),
    pytest.param("MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG AES128", dict(esp="aes128-sha1"), id="esp-aes128-sha1"),
    pytest.param("MODE TUNNEL PROT_ESP 1 AUTH_ALG MD5 ENC_ALG AES256", dict(esp="aes256-md5"), id="esp-aes256-md5"),
    pytest.param("MODE TUNNEL PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG <NONE>", dict(esp="null-sha1"), id="esp-null-sha1"),
    pytest.param("MODE TUNNEL PROT_AH 1 AUTH_ALG SHA1", dict(esp="sha1", ah=True), id="ah-sha1"),
    pytest.param("MODE TRANSPORT PROT_ESP 1 AUTH_ALG SHA1 ENC_ALG AES128", dict(esp="aes128-sha1", transport=True),
                 id="transport-aes128-sha1"),
]


@pytest.mark.parametrize("vpn_policy,gateway", TRANSFORMS)
def test_each_negotiated_transform_carries_traffic(stage, vpn_policy, gateway):
    needs_lab(stage)
    gateway = dict(gateway)
    ike_policy = gateway.pop("ike_policy", None)
    transport = gateway.get("transport", False)
    lab = netlab.Lab(gateway_config(False, **gateway))
    make_pki(lab.root, lab.gateway.directory)
    target = GATEWAY_ADDRESS if transport else PROTECTED_HOST
    with lab:
        assert wait_until(lambda: static.pings(lab.client, GATEWAY_ADDRESS), timeout=30)
        start_servers(lab, target, TABLE_BULK)
        lab.client.ip("route", "add", PROTECTED_NET, "via", GATEWAY_ADDRESS)
        options = dict(ike_policy=ike_policy) if ike_policy else {}
        client = IkeClient(lab, stage, False, lab.root, vpn_policy=vpn_policy, transport=transport, **options)
        try:
            client.start()
            assert wait_until(lambda: client.startup() == "0", timeout=60, step=2), client.logs()
            static.pings(lab.client, target)
            assert wait_until(lambda: client.tunnels_up(), timeout=60, step=1), \
                client.logs() + (lab.gateway.directory / "charon.log").read_text()[-3000:]
            carries_traffic(lab, client, target, TABLE_BULK)
        finally:
            client.close()
