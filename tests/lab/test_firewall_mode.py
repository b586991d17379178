"""plmxvpn in firewall mode (no client mode set), in namespaces of the test's own, with a test
that plays the user-level proxy: the connection database gives it records and ports and
translates real UDP, the fast path joins an expected connection and translates its segments,
a kernel proxy pair relays real TCP data between the proxy's two connections, and each dump
prints its table.
"""
from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from netlab import wait_until
from test_driver import lab  # noqa: F401  (the lab fixture)
from test_driver_devices import DeviceDriver

PEER = "192.0.2.9"

# In the wire namespace: a UDP echo on 192.0.2.1:5353 that answers with the port it saw, and a
# TCP echo on 192.0.2.1:9000.
SERVERS = textwrap.dedent("""
    import socket, threading
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("192.0.2.1", 5353))
    def echo_udp():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data + b" from %d" % peer[1], peer)
    def echo_tcp(c):
        while data := c.recv(4096):
            c.sendall(data)
    threading.Thread(target=echo_udp, daemon=True).start()
    tcp = socket.create_server(("192.0.2.1", 9000))
    print("listening", flush=True)
    while True:
        c, _ = tcp.accept()
        threading.Thread(target=echo_tcp, args=(c,), daemon=True).start()
""")

# The proxy, in the client namespace, on one open of the packet device. It waits for a line on
# standard input before each step and prints one JSON line after it.
PROXY = textwrap.dedent("""
    import json, socket, struct, sys
    def code(function): return (0xCD14 << 16) | (function << 2)
    CONNDB, FASTPATH_ADD, PROXY_ADD, DUMP, PORT_CONTROL = code(0xC39), code(0xC12), code(0xC31), code(0xC3A), code(0xC16)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(sys.argv[1])
    assert struct.unpack("<II", s.recv(8))[0] == 0
    def request(op, c, data, room):
        s.send(struct.pack("<III", op, c, room) + data)
        reply = s.recv(8 + room)
        status, got = struct.unpack("<II", reply[:8])
        return status, reply[8:8 + got]
    def ip(text): return socket.inet_aton(text)
    def say(**what): print(json.dumps(what), flush=True)
    def side(src, dst, sport, dport, proto):
        return ip(src) + ip(dst) + struct.pack(">HH", sport, dport) + bytes(6) + bytes([proto, 0])
    step = lambda: sys.stdin.readline()

    # Connection database: 192.0.2.9:5000 -> .2:7000 goes on as .2:(port) -> 192.0.2.1:5353.
    step()
    record = (side("192.0.2.1", "192.0.2.2", 5353, 0, 17) + side("192.0.2.9", "192.0.2.2", 5000, 7000, 17) +
              ip("192.0.2.2") + ip("192.0.2.2") + bytes(32) + struct.pack("<III", 2, 30, 0) +
              b"lab".ljust(32, b"\\0") + struct.pack("<II", 0, 0))
    status, answer = request(3, CONNDB, record, 132)
    query = bytearray(record); query[80:84] = struct.pack("<I", 18)
    queried, _ = request(3, CONNDB, bytes(query), 132)
    say(status=status, port=struct.unpack_from(">H", answer, 10)[0] if answer else 0, query=queried)

    # Fast path: 192.0.2.9 to .2:8080 is joined to 192.0.2.1:9000.
    step()
    rule = (ip("192.0.2.2") + ip("192.0.2.2") + bytes(32) + ip("192.0.2.9") + ip("192.0.2.2") + ip("192.0.2.2") +
            ip("192.0.2.1") + struct.pack(">HHHH", 0, 8080, 0, 9000) + struct.pack("<HH", 0, 1 | 2 | 32 | 64) +
            bytes(68) + struct.pack("<HHI", 0, 0, 0))
    status, _ = request(3, FASTPATH_ADD, rule, 0)
    say(status=status)

    # Kernel proxy pair: accept the peer, open the server, relay one message, hand the pair over.
    step()
    request(3, PORT_CONTROL, struct.pack("<IBBHI", 1, 6, 0, 7100, 0), 0)  # the proxy's port is open
    listener = socket.create_server(("192.0.2.2", 7100))
    say(listening=True)
    client, (peer, peer_port) = listener.accept()
    server = socket.create_connection(("192.0.2.1", 9000))
    first = client.recv(64)
    server.sendall(first)
    echoed = server.recv(64)
    client.sendall(echoed)
    say(relayed=True)
    step()  # the peer has its echo: the pair is caught up
    local, local_port = server.getsockname()
    pair = (struct.pack("<II", 16, 0) + ip("192.0.2.2") + ip(peer) + struct.pack(">HH", 7100, peer_port) +
            struct.pack("<II", len(echoed), len(first)) + ip(local) + ip("192.0.2.1") +
            struct.pack(">HH", local_port, 9000) + struct.pack("<II", len(first), len(echoed)))
    status, _ = request(3, PROXY_ADD, pair, 0)
    say(status=status)

    # The dumps: each sub-command's lines come back on this stream.
    step()
    tables = {}
    for command in (1, 2, 3, 4, 10, 11, 13, 15, 16, 17, 19):
        status, _ = request(3, DUMP, struct.pack("<II", command, 1) + bytes(28), 0)
        lines = []
        while True:
            got, data = request(1, 0, b"", 4096)
            if not data:
                break
            lines.append(data[44 + 28:].split(b"\\0")[0].decode(errors="replace"))
        tables[command] = [status, lines]
    say(tables=tables)
    step()
""")

UDP_PEER = textwrap.dedent("""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.9", 5000))
    s.settimeout(3)
    s.sendto(b"ping", ("192.0.2.2", 7000))
    data, peer = s.recvfrom(2048)
    print(data.decode(), peer[0], peer[1])
""")

# With a second argument it sends again once that file exists.
TCP_PEER = textwrap.dedent("""
    import os, socket, sys, time
    c = socket.create_connection(("192.0.2.2", int(sys.argv[1])), timeout=5, source_address=("192.0.2.9", 0))
    c.sendall(b"hello")
    print(c.recv(64).decode(), flush=True)
    if len(sys.argv) > 2:
        deadline = time.monotonic() + 10
        while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
            time.sleep(0.02)
        c.sendall(b"world, again")
        print(c.recv(64).decode(), flush=True)
""")


@pytest.fixture
def driver(lab, stage):  # noqa: F811
    driver = DeviceDriver(lab, lab.install_dir(stage), 0)
    registry = driver.install / "registry.cf"
    # Without PreventNonIp the engine stays a firewall rather than a client.
    registry.write_text("".join(line for line in registry.read_text().splitlines(keepends=True)
                                if "PreventNonIp" not in line))
    driver.start()
    yield driver
    if driver.process.poll() is None:
        driver.signal(15)
    driver.close()


def test_a_proxy_gets_records_ports_fast_path_and_a_kernel_relay(lab, driver):  # noqa: F811
    lab.wire.ip("addr", "add", PEER + "/24", "dev", "br0")
    lab.client.run("sysctl", "-qw", "net.ipv4.tcp_timestamps=0")
    servers = lab.start(lab.wire, "python3", "-c", SERVERS, log="servers.log")
    assert wait_until(lambda: "listening" in (lab.root / "servers.log").read_text(errors="replace"))
    enable = (0xCD14 << 16) | (0xC0D << 2)
    proxy = subprocess.Popen(["ip", "netns", "exec", lab.client.name, sys.executable, "-c", PROXY,
                              str(driver.run_dir / "VpnPacket")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    from test_driver_devices import on_device
    assert on_device(driver, "VpnIoctl", [[enable, "", 0]])["answers"][0][0] == 0

    def step() -> dict:
        proxy.stdin.write("\n")
        proxy.stdin.flush()
        return json.loads(proxy.stdout.readline())

    try:
        conndb = step()
        assert conndb["status"] == 0 and conndb["query"] == 0, conndb
        assert 50152 <= conndb["port"] <= 65530
        answer = lab.wire.run("python3", "-c", UDP_PEER, check=False)
        assert answer.stdout.split() == ["ping", "from", str(conndb["port"]), "192.0.2.2", "7000"], answer

        assert step()["status"] == 0
        joined = lab.wire.run("python3", "-c", TCP_PEER, "8080", check=False)
        assert joined.stdout.strip() == "hello", joined.stderr

        assert step() == {"listening": True}
        go = lab.root / "paired"
        peer = lab.start(lab.wire, "python3", "-c", TCP_PEER, "7100", str(go), log="relay.log")
        relay = lab.root / "relay.log"
        assert json.loads(proxy.stdout.readline()) == {"relayed": True}
        assert wait_until(lambda: "hello" in relay.read_text(errors="replace"), timeout=10)
        assert step()["status"] == 0
        go.touch()
        assert wait_until(lambda: "world, again" in relay.read_text(errors="replace"), timeout=10), \
            relay.read_text(errors="replace")
        peer.wait(timeout=10)

        tables = step()["tables"]
        assert "Total rule records    : 1" in tables["2"][1], tables["2"]  # its connection has closed
        assert any(line.startswith("ConnDB Record Count: 1") for line in tables["3"][1]), tables["3"]
        assert tables["4"][0] == 0 and tables["4"][1], tables["4"]
        assert tables["13"][0] == 0
        # Both halves of the pair have joined (mode bits 1 and 2 beside the relay bit 8).
        assert sum(" Mode:" in line and int(line.split("Mode:")[1].split(",")[0], 16) & 0xB == 0xB
                   for line in tables["4"][1]) == 2, tables["4"]
        assert any(line.startswith("Current record count:") for line in tables["10"][1]), tables["10"]
        assert tables["11"][1] == ["Address,Number of Discarded Packets"], tables["11"]
        assert tables["17"][1] == ["Chain size: 0"], tables["17"]
        assert any(line.startswith("Interface eth0: MTU") for line in tables["19"][1]), tables["19"]
        assert any(line.startswith("  Address c0000202, Mask ") for line in tables["19"][1]), tables["19"]
        assert all(tables[str(command)][0] == 0 for command in (1, 15, 16)), tables
        proxy.stdin.write("\n")
        proxy.stdin.flush()
        proxy.wait(timeout=10)
    finally:
        if proxy.poll() is None:
            proxy.kill()
        servers.kill()
