"""Tunnels between two instances of our own, for what no standard peer speaks; UDP encapsulation
against a scripted gateway on port 786 (test_udp_encapsulation.py).

Two namespaces on one bridge, A (192.0.2.2) and B (192.0.2.3), each run plmxvpn, the log service and
tunmgrd; each protects its own address in tunnel mode, as a client does (the driver lets no other
source out). The test sends each its half of a tunnel
by Add (lab_tunnelctl, from a vpn.cf line and what vpn.cf cannot say), pings from A's network to
B's, and checks one packet on the wire against bytes worked out here from the packet formats.
"""
from __future__ import annotations

import dataclasses
import hashlib
import hmac
import os
import re
import signal
import struct
import zlib

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from scapy.all import ICMP, IP, rdpcap

import instance
import netlab
from netlab import wait_until
from logfiles import unfilled_slots

A_ADDRESS, B_ADDRESS = "192.0.2.2", "192.0.2.3"
A_NET, B_NET = A_ADDRESS, B_ADDRESS
MASK = "255.255.255.255"
TUNNEL_A, TUNNEL_B = 0x05000002, 0x05000004
SPI_AB, SPI_BA = 0x3001, 0x3002
PROGRAMS = ["logkeeper", "tunmgrd"]
CONFIG = "tunmgrd.notify_statictund=0\ntunmgrd.notify_ikehostd=0\n"
PROTOCOL_ESP, PROTOCOL_SWIPE = 50, 94


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    form: str  # "ipsec" or "swipe"
    transform: str  # ESP name, or the swIPe cipher word
    key_bytes: int
    options: tuple[str, ...] = ()
    protocol: int = PROTOCOL_ESP


CASES = [
    Case("esp-des-32iv-no-sequence", "ipsec", "ESP_DES_32IV", 8),
    Case("esp-3des-64iv-no-sequence", "ipsec", "ESP_3DES_64IV", 24),
    Case("swipe-des", "swipe", "des", 8, protocol=PROTOCOL_SWIPE),
    Case("swipe-rc2", "swipe", "rc2", 16, protocol=PROTOCOL_SWIPE),
    Case("ipcomp-deflate-esp-aes", "ipsec", "ESP_AES_SHA1", 16, ("compress=2", "cpi=0x4001")),
    Case("ipcomp-lzs-esp-aes", "ipsec", "ESP_AES_SHA1", 16, ("compress=3", "cpi=0x4002")),
]


@dataclasses.dataclass
class Keys:
    cipher_ab: bytes
    cipher_ba: bytes
    auth_ab: bytes
    auth_ba: bytes

    @classmethod
    def random(cls, size: int) -> "Keys":
        return cls(os.urandom(size), os.urandom(size), os.urandom(20), os.urandom(20))


def key_fields(peer: instance.Instance, transform: str, key: bytes) -> list[str]:
    if "3DES" in transform:
        return [peer.seal("0x" + key[i:i + 8].hex()) for i in (0, 8, 16)]
    return [peer.seal("0x" + key.hex())]


def line(peer: instance.Instance, case: Case, keys: Keys, a_side: bool) -> str:
    """The vpn.cf line of one side: end point 1 is that side."""
    local, remote = (A_ADDRESS, B_ADDRESS) if a_side else (B_ADDRESS, A_ADDRESS)
    local_net, remote_net = (A_NET, B_NET) if a_side else (B_NET, A_NET)
    spi_out, spi_in = (SPI_AB, SPI_BA) if a_side else (SPI_BA, SPI_AB)
    if case.form == "swipe":
        # One key for both directions; direction 1 is outbound.
        return " ".join(["1", "1", "0", case.transform, local, remote, remote_net, MASK,
                         peer.seal("0x" + keys.cipher_ab.hex()), "-", local_net, MASK, hex(spi_in), "-",
                         hex(spi_out), "-", "-"])
    key_out, key_in = (keys.cipher_ab, keys.cipher_ba) if a_side else (keys.cipher_ba, keys.cipher_ab)
    auth_out, auth_in = (keys.auth_ab, keys.auth_ba) if a_side else (keys.auth_ba, keys.auth_ab)
    fields = ["1", "2", "0", "-", local, remote, "0", "TUNNEL", "-", "-", "-", "-"]
    fields += [local_net, MASK, "AH_NONE", "0", peer.seal("0x" + auth_in.hex()), case.transform, hex(spi_in)]
    fields += key_fields(peer, case.transform, key_in)
    fields += [remote_net, MASK, "AH_NONE", "0", peer.seal("0x" + auth_out.hex()), case.transform, hex(spi_out)]
    fields += key_fields(peer, case.transform, key_out)
    return " ".join(fields)


# ---- the independent reading of one packet A sent --------------------------------------------------

def cbc_decrypt(algorithm, iv: bytes, data: bytes) -> bytes:
    decryptor = Cipher(algorithm, modes.CBC(iv)).decryptor()
    return decryptor.update(data) + decryptor.finalize()


def single_des(key: bytes):
    return algorithms.TripleDES(key * 3)


def swipe_des_key(key: bytes) -> bytes:
    """The swIPe key with odd parity by the top bit: a byte with an even number of ones gets bit 7
    flipped."""
    return bytes(b ^ 0x80 if bin(b).count("1") % 2 == 0 else b for b in key[:8])


def check_inner(inner: bytes) -> None:
    """An ICMP echo request from A to B."""
    assert inner[0] == 0x45 and inner[9] == 1, inner[:20].hex()
    assert inner[12:16] == bytes(map(int, A_ADDRESS.split("."))), inner[:20].hex()
    assert inner[16:20] == bytes(map(int, B_ADDRESS.split("."))), inner[:20].hex()
    total = struct.unpack("!H", inner[2:4])[0]
    assert inner[20 + 0] == 8 and total <= len(inner)


def check_esp_without_sequence(case: Case, keys: Keys, esp: bytes) -> None:
    """SPI, a 4-byte IV word W (the CBC IV is W and NOT W), then the cipher text; the plain text
    ends in pad bytes 1, 2, ..., their count and next header 4."""
    assert struct.unpack("!I", esp[:4])[0] == SPI_AB
    if case.transform == "ESP_DES_32IV":
        word = esp[4:8]
        iv, body, algorithm = word + bytes(b ^ 0xFF for b in word), esp[8:], single_des(keys.cipher_ab)
    else:
        iv, body, algorithm = esp[4:12], esp[12:], algorithms.TripleDES(keys.cipher_ab)
    assert len(body) % 8 == 0
    plain = cbc_decrypt(algorithm, iv, body)
    pad, next_header = plain[-2], plain[-1]
    assert next_header == 4
    assert plain[-2 - pad:-2] == bytes(range(1, pad + 1))
    check_inner(plain[:-2 - pad])


def check_swipe(case: Case, keys: Keys, swipe: bytes) -> None:
    """Type, length in words, the policy number (the SPI); from byte 4 on, CBC under an all-zero IV:
    the sequence number, the authenticator and the inner packet."""
    assert swipe[0] == 3 and swipe[1] == 3, swipe[:4].hex()
    assert struct.unpack("!H", swipe[2:4])[0] == SPI_AB
    body = swipe[4:]
    assert len(body) % 8 == 0
    if case.transform != "des":
        return  # RC2 is not in the cryptography library; the ping shows that it went through
    plain = cbc_decrypt(single_des(swipe_des_key(keys.cipher_ab)), bytes(8), body)
    assert struct.unpack("!I", plain[:4])[0] >= 1
    check_inner(plain[8:])


ICV = 12


def esp_aes_open(keys: Keys, esp: bytes, spi: int = SPI_AB) -> bytes:
    """ESP with sequence numbers under AES-CBC and HMAC-SHA-1 cut to 12 bytes: the inner packet."""
    assert struct.unpack("!I", esp[:4])[0] == spi
    assert hmac.new(keys.auth_ab, esp[:-ICV], hashlib.sha1).digest()[:ICV] == esp[-ICV:]
    plain = cbc_decrypt(algorithms.AES(keys.cipher_ab), esp[8:24], esp[24:-ICV])
    pad, next_header = plain[-2], plain[-1]
    assert next_header == 4 and plain[-2 - pad:-2] == bytes(range(1, pad + 1))
    return plain[:-2 - pad]


def esp_aes_seal(keys: Keys, sequence: int, inner: bytes, pad_count: int | None = None) -> bytes:
    """The same form built from A's outbound keys; pad_count overrides the count byte."""
    pad = (16 - (len(inner) + 2) % 16) % 16
    plain = inner + bytes(range(1, pad + 1)) + bytes([pad if pad_count is None else pad_count, 4])
    iv = os.urandom(16)
    encryptor = Cipher(algorithms.AES(keys.cipher_ab), modes.CBC(iv)).encryptor()
    esp = struct.pack("!II", SPI_AB, sequence) + iv + encryptor.update(plain) + encryptor.finalize()
    return esp + hmac.new(keys.auth_ab, esp, hashlib.sha1).digest()[:ICV]


def check_ipcomp(case: Case, keys: Keys, esp: bytes) -> None:
    """Inside ESP, protocol 108 and the IPComp header (next header 1, flags 0, the CPI), then the
    ICMP message: zlib's stream format for Deflate."""
    inner = esp_aes_open(keys, esp)
    hl = (inner[0] & 0xF) * 4
    assert inner[9] == 108, inner[:20].hex()
    cpi = int(next(o for o in case.options if o.startswith("cpi=")).split("=")[1], 0)
    assert inner[hl:hl + 4] == bytes([1, 0]) + struct.pack("!H", cpi)
    if "compress=2" in case.options:
        icmp = zlib.decompress(inner[hl + 4:])
        assert icmp[0] == 8 and len(icmp) == 1008


# ---- the lab --------------------------------------------------------------------------------------

class Peers:
    def __init__(self, lab: netlab.Lab, stage):
        self.lab = lab
        self.b_namespace = lab.add_host("b", B_ADDRESS)
        self.a = instance.Instance(lab, stage, lab.client, PROGRAMS, CONFIG, "install-a")
        self.b = instance.Instance(lab, stage, self.b_namespace, PROGRAMS, CONFIG, "install-b")

    def start(self) -> None:
        self.a.start()
        self.b.start()

    def ctl(self, side: instance.Instance, *argv: str) -> str:
        result = side.tool(side.test_tool("tunnelctl"), *argv)
        return result.stdout + result.stderr

    def close(self) -> None:
        self.a.close()
        self.b.close()


def ping(namespace: netlab.Namespace, size: int = 1000) -> bool:
    return namespace.run("ping", "-c", "1", "-W", "2", "-s", str(size), B_ADDRESS, check=False).returncode == 0


@pytest.fixture(scope="module")
def pair(stage):
    """One pair of instances for the whole module: each test adds its tunnels and removes them."""
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    with netlab.Lab(gateway=False) as lab:
        both = Peers(lab, stage)
        try:
            both.start()
            yield both
        finally:
            both.close()


@pytest.fixture
def peers(pair):
    yield pair
    for side, tunnel in ((pair.a, TUNNEL_A), (pair.b, TUNNEL_B)):
        pair.ctl(side, "delete", hex(tunnel))


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_two_instances_carry_the_forms_no_standard_peer_speaks(peers, case):
    keys = Keys.random(case.key_bytes)
    for side, a_side, tunnel in ((peers.a, True, TUNNEL_A), (peers.b, False, TUNNEL_B)):
        answer = peers.ctl(side, "add", hex(tunnel), line(side, case, keys, a_side), *case.options)
        assert "status 0" in answer, answer + side.logs()

    capture, log = peers.lab.root / f"{case.name}.pcap", peers.lab.root / f"{case.name}-tcpdump.log"
    dump = peers.lab.start(peers.lab.wire, "tcpdump", "-U", "-n", "-i", "br0", "-w", str(capture),
                           f"src {A_ADDRESS} and dst {B_ADDRESS} and ip proto {case.protocol}", log=log.name)
    assert wait_until(lambda: log.exists() and "listening on" in log.read_text(errors="replace"), timeout=10)
    assert wait_until(lambda: ping(peers.lab.client), timeout=20, step=0.5), peers.a.logs() + peers.b.logs()
    assert wait_until(lambda: capture.exists() and capture.stat().st_size > 24, timeout=10)
    os.killpg(dump.pid, signal.SIGINT)
    dump.wait(timeout=10)

    outer = bytes(rdpcap(str(capture))[0])[14:]
    assert outer[9] == case.protocol
    payload = outer[(outer[0] & 0xF) * 4:]
    if case.form == "swipe":
        check_swipe(case, keys, payload)
    elif "AES" not in case.transform:
        check_esp_without_sequence(case, keys, payload)
    else:
        check_ipcomp(case, keys, payload)


INJECT = """
import sys
from scapy.all import Ether, IP, Raw, sendp
mac = sys.argv[1]
for payload in sys.argv[2:]:
    sendp(Ether(dst=mac) / IP(src="%s", dst="%s", proto=50) / Raw(bytes.fromhex(payload)), iface="br0",
          verbose=False)
""" % (A_ADDRESS, B_ADDRESS)


def inject(peers: Peers, *payloads: bytes) -> None:
    """ESP packets from A to B, put on the bridge from the wire namespace."""
    link = peers.b_namespace.ip("-o", "link", "show", "eth0").stdout
    mac = re.search(r"link/ether ([0-9a-f:]{17})", link).group(1)
    peers.lab.wire.run("/usr/bin/python3", "-c", INJECT, mac, *(p.hex() for p in payloads), timeout=60)


def echo_request(source: str = A_ADDRESS) -> bytes:
    return bytes(IP(src=source, dst=B_ADDRESS) / ICMP(id=0x4242, seq=1) / (b"x" * 56))


def test_damaged_forged_and_replayed_packets_are_dropped_and_traffic_goes_on(peers):
    case = Case("esp-aes-sha1", "ipsec", "ESP_AES_SHA1", 16)
    keys = Keys.random(case.key_bytes)
    # B checks sequence numbers: the test adds its half with the flag that asks for it.
    for side, a_side, tunnel, options in ((peers.a, True, TUNNEL_A, ()), (peers.b, False, TUNNEL_B, ("flags=0x100000",))):
        answer = peers.ctl(side, "add", hex(tunnel), line(side, case, keys, a_side), *options)
        assert "status 0" in answer, answer + side.logs()
    assert wait_until(lambda: ping(peers.lab.client), timeout=20, step=0.5), peers.a.logs() + peers.b.logs()

    # Numbers a little ahead of A's own, so that A's next ones still lie inside the window.
    good = esp_aes_seal(keys, 20, echo_request())
    flipped = bytearray(esp_aes_seal(keys, 21, echo_request()))
    flipped[-1] ^= 0x01
    cases = {
        "integrity": bytes(flipped),
        "outside the tunnel": esp_aes_seal(keys, 22, echo_request("192.0.2.99")),
        "padding": esp_aes_seal(keys, 23, echo_request(), pad_count=200),
    }
    sealed = esp_aes_seal(keys, 24, echo_request())
    cuts = [sealed[:n] for n in (0, 3, 7, 8, 23, 24, 39, len(sealed) - ICV, len(sealed) - 1)]
    inject(peers, good, *cases.values(), *cuts)
    log = peers.b.log_text
    for text in cases:
        assert wait_until(lambda: text in log(), timeout=10), text + "\n" + log()

    # A replay of a packet that was taken: dropped by its number.
    before = log().lower().count("replay")
    inject(peers, good)
    assert wait_until(lambda: log().lower().count("replay") > before, timeout=10), log()

    # And the tunnel still carries traffic, both daemons alive.
    assert ping(peers.lab.client), peers.a.logs() + peers.b.logs()
    assert peers.a.driver.poll() is None and peers.b.driver.poll() is None
    assert not unfilled_slots(log()), unfilled_slots(log())
