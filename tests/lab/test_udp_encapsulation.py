"""UDP encapsulation of ESP against a scripted gateway on port 786.

The client namespace runs plmxvpn, the log service and tunmgrd; a second namespace runs only the
script below, which takes ESP in UDP on port 786, checks and decrypts it from the packet formats
(AES-CBC, HMAC-SHA-1 cut to 12 bytes, pad bytes 1, 2, ...), and answers an echo request with the
echo reply in the same form. The tunnel goes in by Add, since vpn.cf cannot say UDP. A capture
of mode 4 then copies the clear text of both directions.
"""
from __future__ import annotations

import os
import sys
import textwrap

import pytest

import instance
import netlab
from netlab import wait_until
from test_firewall import CAPTURE, ICMP_ONLY, capture_block, captured, ip4

CLIENT, GATEWAY = "192.0.2.2", "192.0.2.3"
TUNNEL_ID = 0x05000002
SPI_OUT, SPI_IN = 0x3001, 0x3002
PROGRAMS = ["logkeeper", "tunmgrd"]
CONFIG = "tunmgrd.notify_statictund=0\ntunmgrd.notify_ikehostd=0\n"

GATEWAY_SCRIPT = textwrap.dedent("""
    import hashlib, hmac, os, socket, struct, sys
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key_in, auth_in, key_out, auth_out = (bytes.fromhex(a) for a in sys.argv[1:5])
    spi_in, spi_out = int(sys.argv[5], 0), int(sys.argv[6], 0)
    ICV = 12

    def checksum(data):
        if len(data) % 2:
            data += b"\\0"
        total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return struct.pack("!H", ~total & 0xFFFF)

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 786))
    print("listening", flush=True)
    sequence = 0
    while True:
        data, peer = s.recvfrom(65535)
        # Four zero bytes, then ESP: SPI, sequence number, a 16-byte IV, cipher text, the ICV.
        assert data[:4] == bytes(4), data[:4]
        esp = data[4:]
        spi, number = struct.unpack("!II", esp[:8])
        good = hmac.new(auth_in, esp[:-ICV], hashlib.sha1).digest()[:ICV] == esp[-ICV:]
        decryptor = Cipher(algorithms.AES(key_in), modes.CBC(esp[8:24])).decryptor()
        plain = decryptor.update(esp[24:-ICV]) + decryptor.finalize()
        pad, next_header = plain[-2], plain[-1]
        padding_ok = plain[-2 - pad:-2] == bytes(range(1, pad + 1))
        inner = plain[:-2 - pad]
        print("packet", peer[1] >= 1024, spi == spi_in, good, padding_ok, next_header == 4, inner[9] == 1,
              flush=True)
        if not (good and inner[9] == 1 and inner[20] == 8):
            continue
        # The echo reply: addresses swapped, ICMP type 0, both checksums new.
        hl = (inner[0] & 0xF) * 4
        header = bytearray(inner[:hl])
        header[12:16], header[16:20] = inner[16:20], inner[12:16]
        header[10:12] = b"\\0\\0"
        header[10:12] = checksum(bytes(header))
        icmp = bytearray(inner[hl:])
        icmp[0], icmp[2:4] = 0, b"\\0\\0"
        icmp[2:4] = checksum(bytes(icmp))
        reply = bytes(header) + bytes(icmp)
        pad = (16 - (len(reply) + 2) % 16) % 16
        plain = reply + bytes(range(1, pad + 1)) + bytes([pad, 4])
        iv = os.urandom(16)
        encryptor = Cipher(algorithms.AES(key_out), modes.CBC(iv)).encryptor()
        sequence += 1
        esp = struct.pack("!II", spi_out, sequence) + iv + encryptor.update(plain) + encryptor.finalize()
        esp += hmac.new(auth_out, esp, hashlib.sha1).digest()[:ICV]
        s.sendto(bytes(4) + esp, peer)
""")


def test_udp_encapsulated_esp_reaches_a_scripted_gateway_and_its_answer_comes_back(stage):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    key_out, key_in, auth_out, auth_in = os.urandom(16), os.urandom(16), os.urandom(20), os.urandom(20)
    with netlab.Lab(gateway=False) as lab:
        peer = lab.add_host("g", GATEWAY)
        script = lab.root / "gateway.py"
        script.write_text(GATEWAY_SCRIPT)
        lab.start(peer, "/usr/bin/python3", str(script), key_out.hex(), auth_out.hex(), key_in.hex(),
                  auth_in.hex(), hex(SPI_OUT), hex(SPI_IN), log="gateway.log")
        log = lab.root / "gateway.log"
        assert wait_until(lambda: log.exists() and "listening" in log.read_text(), timeout=20)

        client = instance.Instance(lab, stage, lab.client, PROGRAMS, CONFIG)
        try:
            client.start()

            def seal(key: bytes) -> str:
                return client.seal("0x" + key.hex())

            line = " ".join(["1", "2", "0", "-", CLIENT, GATEWAY, "0", "TUNNEL", "-", "-", "-", "-",
                             CLIENT, "255.255.255.255", "AH_NONE", "0", seal(auth_in), "ESP_AES_SHA1",
                             hex(SPI_IN), seal(key_in),
                             GATEWAY, "255.255.255.255", "AH_NONE", "0", seal(auth_out), "ESP_AES_SHA1",
                             hex(SPI_OUT), seal(key_out)])
            answer = client.tool(client.test_tool("tunnelctl"), "add", hex(TUNNEL_ID), line, "mode=2")
            assert "status 0" in answer.stdout, answer.stdout + answer.stderr + client.logs()

            def pings() -> bool:
                return lab.client.run("ping", "-c", "1", "-W", "2", "-s", "300", GATEWAY,
                                      check=False).returncode == 0

            assert wait_until(pings, timeout=20, step=0.5), log.read_text() + client.logs()
            # From an anonymous port of at least 1024, the SPI, ICV, padding and next header right.
            assert "packet True True True True True True" in log.read_text(), log.read_text()

            # The intercept copy (capture mode 4) sees the tunnel's clear text both ways: the echo
            # request before it is encrypted and the reply after it is decrypted.
            copies = lab.root / "capture4.log"
            lab.start(lab.client, sys.executable, "-c", CAPTURE, str(client.install / "run" / "VpnPacket"),
                      capture_block(4, ICMP_ONLY), "2", "-", log=copies.name)
            assert wait_until(lambda: "ready" in copies.read_text(errors="replace"), timeout=10), copies.read_text()
            assert pings()
            assert wait_until(lambda: len(captured(copies)) == 2, timeout=10), copies.read_text()
            seen = {(packet[44 + 12:44 + 16], packet[44 + 16:44 + 20]) for packet in captured(copies)}
            assert seen == {(ip4(CLIENT), ip4(GATEWAY)), (ip4(GATEWAY), ip4(CLIENT))}, seen
            assert all(packet[6:8] == b"\x00\x08" and packet[44 + 9] == 1 for packet in captured(copies))
        finally:
            client.close()
