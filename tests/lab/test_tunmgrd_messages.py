"""tunmgrd's message port: text commands of the gateway control daemon, and messages that are cut or
too long, which it refuses while it goes on serving.
"""
from __future__ import annotations

import os

import pytest

import instance
import netlab
from netlab import wait_until

CLIENT, PEER = "192.0.2.2", "192.0.2.3"
TUNMGRD_PORT = 421  # the port table's row for tunmgrd
MESSAGE_AREA = 2109
TUNNEL_ID = 0x05000002


def send_raw(namespace: netlab.Namespace, payload: bytes) -> str:
    """Connects to tunmgrd's port from inside the namespace, sends the bytes and closes."""
    script = ("import socket,sys\n"
              f"s=socket.create_connection(('127.0.0.1',{TUNMGRD_PORT}),timeout=5)\n"
              "s.sendall(bytes.fromhex(sys.argv[1]))\n"
              "s.shutdown(socket.SHUT_WR)\n"
              "s.settimeout(5)\n"
              "try:\n  print(s.recv(4096).hex())\nexcept OSError as e:\n  print('error', e)\n")
    return namespace.run("/usr/bin/python3", "-c", script, payload.hex(), check=False).stdout


def test_tunmgrd_answers_text_commands_and_outlives_cut_and_oversized_messages(stage):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    with netlab.Lab(gateway=False) as lab:
        client = instance.Instance(lab, stage, lab.client, ["logkeeper", "tunmgrd"],
                                   "tunmgrd.notify_statictund=0\ntunmgrd.notify_ikehostd=0\n")
        try:
            client.start()
            ctl = client.test_tool("tunnelctl")

            def seal(key: bytes) -> str:
                return client.seal("0x" + key.hex())

            line = " ".join(["1", "2", "0", "-", CLIENT, PEER, "0", "TUNNEL", "-", "-", "-", "-",
                             CLIENT, "255.255.255.255", "AH_NONE", "0", seal(os.urandom(20)), "ESP_AES_SHA1",
                             "0x3002", seal(os.urandom(16)),
                             PEER, "255.255.255.255", "AH_NONE", "0", seal(os.urandom(20)), "ESP_AES_SHA1",
                             "0x3001", seal(os.urandom(16))])
            assert wait_until(lambda: "status 0" in client.tool(ctl, "add", hex(TUNNEL_ID), line).stdout,
                              timeout=20, step=0.5), client.logs()

            # The answer is a message of its own: a header, then the text.
            for text, answer in ((b"A", b"OK"), (b"c\n", b"OK"), (b"  d  ", b"OK"), (b"S", b"OK"),
                                 (b"X", b"FAILED")):
                result = bytes.fromhex(send_raw(lab.client, text).strip() or "")
                assert result[:1] == b"V" and result.endswith(answer), (text, result)
            # The dump command wrote the table.
            def dumped() -> str:
                return "".join(p.read_text(errors="replace") for p in client.install.glob("**/tunmgrd_tunnel.log"))

            assert wait_until(lambda: "5000002" in dumped(), timeout=10), dumped() + client.logs()

            # A header cut short, a message longer than the message area, and one whose length word
            # claims more than was sent: each is refused without an answer.
            header = b"V" + bytes(21)
            for payload in (header[:10], b"V" + os.urandom(MESSAGE_AREA + 500),
                            b"V\x00\x00\x00" + (0xFFFF).to_bytes(4, "little") + bytes(14)):
                send_raw(lab.client, payload)
            # And the daemon lives: it still takes a tunnel.
            result = client.tool(ctl, "update", hex(TUNNEL_ID), line)
            assert "status 0" in result.stdout, result.stdout + result.stderr + client.logs()
            assert "status 0" in client.tool(ctl, "delete", hex(TUNNEL_ID)).stdout
        finally:
            client.close()

