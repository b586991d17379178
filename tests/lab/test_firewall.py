"""The rest of the host firewall against plmxvpn in namespaces of the test's own: filter.cf and
entgroup.cf loaded by the filter tool allow and deny real traffic; SYN-flood protection holds
under a bounded flood of forged sources while an honest client gets in; the spoof table, the
blocked hosts and proxy ARP act on real frames; pkttrace traces what its expression names; and
each capture mode delivers its packets behind the 44-byte capture header.
"""
from __future__ import annotations

import json
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

import netlab
from netlab import wait_until
from test_driver import lab  # noqa: F401  (the lab fixture)
from test_driver_devices import ACCESS_DENIED, control_code, driver, on_device  # noqa: F401

PEER = "192.0.2.9"  # a second address of the wire namespace
CAPTURE_SET_FILTER = control_code(0xC05)
BLOCKHOST_ADD = control_code(0xC01)
BLOCKHOST_QUERY = control_code(0xC04)
PROXYARP_ADD = control_code(0xC19)
PROXYARP_QUERY = control_code(0xC1B)
CAPTURE_QUEUE_ID = control_code(0xD02)


def ip_protocol_only(protocol: int) -> list:
    """A BPF program over the bare datagram, which starts with the EtherType in A."""
    return [(0x15, 0, 3, 0x0800), (0x30, 0, 0, 9), (0x15, 0, 1, protocol), (0x06, 0, 0, 65535), (0x06, 0, 0, 0)]


ICMP_ONLY = ip_protocol_only(1)
TCP_ONLY = ip_protocol_only(6)


def capture_block(mode: int, program: list, level: int = 0) -> str:
    head = struct.pack("<IIII", 0, 0, len(program), 296) + bytes([mode, level]) + bytes(278)
    return (head + b"".join(struct.pack("<HBBI", *i) for i in program)).hex()


def ip4(text: str) -> bytes:
    return bytes(int(part) for part in text.split("."))


def connect_from_peer(lab, source: str) -> str:  # noqa: F811
    script = (f"import socket\ns = socket.socket()\ns.bind(('{source}', 0))\ns.settimeout(3)\n"
              "try:\n    s.connect(('192.0.2.2', 7000)); print('connected')\n"
              "except ConnectionRefusedError:\n    print('reset')\n"
              "except OSError as e:\n    print('failed', e)\n")
    return lab.wire.run("python3", "-c", script, check=False).stdout.strip()


def ping_from(lab, source: str) -> bool:  # noqa: F811
    return lab.wire.run("ping", "-c", "1", "-W", "1", "-I", source, "192.0.2.2", check=False).returncode == 0


def add_peer_address(lab) -> None:  # noqa: F811
    if PEER not in lab.wire.ip("-o", "addr", "show", "dev", "br0").stdout:
        lab.wire.ip("addr", "add", PEER + "/24", "dev", "br0")


# A log port of the test's own: records every event a tool sends, one JSON line each (message id
# and the integer parameters by name id).
LOG_PORT = textwrap.dedent("""
    import json, socket, struct, sys
    out = open(sys.argv[1], "a")
    server = socket.create_server(("127.0.0.1", 6869))
    print("listening", flush=True)
    while True:
        connection, _ = server.accept()
        data = b""
        while chunk := connection.recv(65536):
            data += chunk
        while len(data) >= 44:
            total, = struct.unpack_from("<I", data, 0)
            message, count = struct.unpack_from("<II", data, 36)
            params, at = {}, 44
            for _ in range(count):
                size, name, kind = struct.unpack_from("<III", data, at)
                if size == 4:
                    params[str(name)] = struct.unpack_from("<i", data, at + 12)[0]
                at += 12 + size
            out.write(json.dumps({"id": message, "params": params}) + "\\n")
            out.flush()
            data = data[total:]
""")


def events(lab) -> list:  # noqa: F811
    path = lab.root / "events.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def tool(driver, program: str, *argv: str, **kwargs) -> subprocess.CompletedProcess:  # noqa: F811
    return subprocess.run(["ip", "netns", "exec", driver.lab.client.name, str(driver.install / program), *argv],
                          env=driver.env(), capture_output=True, text=True, timeout=30, **kwargs)


def test_filter_rules_and_groups_allow_and_deny_real_traffic(lab, driver):  # noqa: F811
    driver.start()
    port = lab.start(lab.client, sys.executable, "-c", LOG_PORT, str(lab.root / "events.jsonl"), log="logport.log")
    assert wait_until(lambda: "listening" in (lab.root / "logport.log").read_text(errors="replace"))
    add_peer_address(lab)
    (driver.install / "interfaces.cf").write_text("192.0.2.2: inputfilter=5\n")
    assert tool(driver, "vpn", "if").returncode == 0
    # Set 5 admits group 3 (the bridge's own address) and nothing else; line 3 is bad.
    (driver.install / "filter.cf").write_text(
        "# rule action skind sgroup saddr smask dkind dgroup daddr dmask sport eport dport edport proto extra\n"
        "5\tALLOW\t1 3 0 0 0 0 0.0.0.0 0.0.0.0 0 65535 0 65535 0 0\n"
        "6 ALLOW 0 0 10.0.0.0 255.0.0.0 0 0 0 0 0 65535 0 99999 0 0\n")
    (driver.install / "entgroup.cf").write_text("3 192.0.2.1 255.255.255.255\n")
    loaded = tool(driver, "filter")
    assert loaded.returncode == 0, loaded.stderr
    assert wait_until(lambda: ping_from(lab, "192.0.2.1"), timeout=5)
    assert not ping_from(lab, PEER), "a source outside the group passed set 5"
    bad = wait_until(lambda: [e for e in events(lab) if e["id"] == 4640145], timeout=5)
    assert bad and bad[0]["params"].get("4606048") == 3, events(lab)

    # Deleted, set 5 is empty and admits no one.
    assert tool(driver, "filter", "delete").returncode == 0
    assert not ping_from(lab, "192.0.2.1")
    port.kill()


SYN_FLOOD = textwrap.dedent("""
    import random, sys
    from scapy.all import IP, TCP, send, conf
    conf.verb = 0
    packets = [IP(src="198.18.%d.%d" % (random.randint(0, 255), random.randint(1, 254)), dst="192.0.2.2") /
               TCP(sport=random.randint(1024, 65000), dport=7000, flags="S", seq=random.randint(0, 2**31))
               for _ in range(int(sys.argv[1]))]
    send(packets, iface="br0")
""")

HONEST = textwrap.dedent("""
    import socket
    s = socket.create_connection(("192.0.2.2", 7000), timeout=8)
    s.sendall(b"hello")
    print(s.recv(16).decode())
""")


def test_syn_flood_protection_holds_while_an_honest_client_gets_in(lab, driver):  # noqa: F811
    driver.start()
    server = lab.start(lab.client, "python3", "-c",
                       "import socket\n"
                       "s = socket.create_server(('0.0.0.0', 7000), backlog=512)\n"
                       "print('listening', flush=True)\n"
                       "while True:\n"
                       "    c, _ = s.accept(); c.sendall(c.recv(16)); c.close()\n", log="server.log")
    assert wait_until(lambda: "listening" in (lab.root / "server.log").read_text(errors="replace"))
    (driver.install / "interfaces.cf").write_text("192.0.2.2:synprotect\n")
    (driver.install / "portcontrol.cf").write_text("enable tcp 7000\n")
    assert tool(driver, "vpn", "if").returncode == 0
    assert tool(driver, "vpn", "portcontrol_load").returncode == 0
    lab.client.ip("route", "add", "198.18.0.0/16", "via", "192.0.2.1")
    for algorithm in ("2", "1"):
        assert tool(driver, "vpn", "set", "Callout/Syn_Flood_Alg (0-2)", algorithm).returncode == 0
        flood = lab.wire.start(sys.executable, "-c", SYN_FLOOD, "300")
        honest = lab.wire.run("python3", "-c", HONEST, check=False, timeout=30)
        flood.wait(timeout=60)
        assert honest.stdout.strip() == "hello", (algorithm, honest.stderr)
    stats = tool(driver, "vpn", "stats", "Counter").stdout
    assert "vpnsyn2" in stats, "no challenge was verified or counted"
    server.kill()


def test_a_spoofed_source_and_a_blocked_host_are_dropped_and_counted(lab, driver):  # noqa: F811
    driver.start()
    add_peer_address(lab)
    netlab.run("ip", "link", "add", "d1", "netns", lab.client.name, "type", "veth", "peer", "name", "d1p",
               "netns", lab.wire.name)
    lab.client.ip("addr", "add", "10.77.0.1/24", "dev", "d1")
    lab.client.ip("link", "set", "d1", "up")
    assert ping_from(lab, PEER)
    # 192.0.2.8/29 may arrive only on d1; the peer at .9 comes by eth0.
    (driver.install / "interfaces.cf").write_text("192.0.2.2:\n10.77.0.1:\n")
    (driver.install / "spoof.cf").write_text("192.0.2.8 255.255.255.248 10.77.0.1\n")
    assert wait_until(lambda: tool(driver, "vpn", "if").returncode == 0 and not ping_from(lab, PEER), timeout=10)
    assert ping_from(lab, "192.0.2.1")
    assert "LogStats/Possible Spoof: " in tool(driver, "vpn", "stats", "LogStats").stdout
    (driver.install / "spoof.cf").write_text("")
    assert tool(driver, "vpn", "if").returncode == 0
    assert ping_from(lab, PEER)

    record = ip4(PEER) + bytes(12)
    added = on_device(driver, "VpnIoctl", [[BLOCKHOST_ADD, record.hex(), 0]])
    assert added["answers"][0][0] == 0
    assert not ping_from(lab, PEER)
    status, answer = on_device(driver, "VpnIoctl", [[BLOCKHOST_QUERY, record.hex(), 16]])["answers"][0]
    assert status == 0 and struct.unpack_from("<I", bytes.fromhex(answer), 4)[0] >= 1


def test_proxy_arp_answers_for_its_range(lab, driver):  # noqa: F811
    driver.start()
    # The interface takes its subnet from the tool; proxy ARP answers on it while the firewall is up.
    (driver.install / "interfaces.cf").write_text("192.0.2.2:\n")
    assert tool(driver, "vpn", "if").returncode == 0
    assert tool(driver, "vpn", "enable").returncode == 0
    mac = lab.client.run("cat", "/sys/class/net/eth0/address").stdout.strip()
    added = on_device(driver, "VpnIoctl", [[PROXYARP_ADD, (struct.pack("<I", 1) + ip4("192.0.2.100") +
                                                           ip4("192.0.2.101")).hex(), 0]])
    assert added["answers"][0][0] == 0
    committed = wait_until(lambda: on_device(driver, "VpnIoctl", [[PROXYARP_QUERY, bytes(12).hex(), 12]])
                           ["answers"][0], timeout=5)
    assert committed[0] == 0 and struct.unpack_from("<I", bytes.fromhex(committed[1]))[0] == 1
    lab.wire.run("ping", "-c", "1", "-W", "1", "192.0.2.101", check=False)
    neighbours = lab.wire.ip("neigh", "show", "192.0.2.101").stdout
    assert mac in neighbours, neighbours
    lab.wire.run("ping", "-c", "1", "-W", "1", "192.0.2.103", check=False)
    assert mac not in lab.wire.ip("neigh", "show", "192.0.2.103").stdout


# One capture stream: sets its filter, prints "ready", then prints each packet it reads as hex
# (header and packet) until it has `count`; with "relay" it writes each packet back first.
CAPTURE = textwrap.dedent("""
    import socket, struct, sys, time
    path, block, count, relay = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "relay"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    assert struct.unpack("<II", s.recv(8))[0] == 0
    def request(op, code, data, room):
        s.send(struct.pack("<III", op, code, room) + data)
        reply = s.recv(8 + room)
        status, got = struct.unpack("<II", reply[:8])
        return status, reply[8:8 + got]
    status, _ = request(3, %d, block, 0)
    print("ready" if status == 0 else "refused %%x" %% status, flush=True)
    seen, deadline = 0, time.monotonic() + 20
    while seen < count and time.monotonic() < deadline:
        status, data = request(1, 0, b"", 70000)
        if not data:
            time.sleep(0.02)
            continue
        print(data.hex(), flush=True)
        seen += 1
        if relay:
            request(2, 0, data, 0)
""" % CAPTURE_SET_FILTER)


def start_capture(lab, driver, mode: int, program: list, count: int, relay: bool = False):  # noqa: F811
    log = f"capture{mode}.log"
    process = lab.start(lab.client, sys.executable, "-c", CAPTURE, str(driver.run_dir / "VpnPacket"),
                        capture_block(mode, program), str(count), "relay" if relay else "-", log=log)
    path = lab.root / log
    assert wait_until(lambda: "ready" in path.read_text(errors="replace"), timeout=10), path.read_text()
    return process, path


def captured(path) -> list:
    return [bytes.fromhex(line) for line in path.read_text().splitlines()[1:] if line]


def test_capture_modes_deliver_their_packets_behind_the_capture_header(lab, driver):  # noqa: F811
    driver.start()
    add_peer_address(lab)
    # Mode 1: copies of both directions of a ping; the packets themselves pass.
    process, path = start_capture(lab, driver, 1, ICMP_ONLY, 2)
    assert ping_from(lab, PEER)
    assert wait_until(lambda: len(captured(path)) == 2, timeout=10)
    for packet in captured(path):
        assert packet[0:4] == ip4("192.0.2.2") and packet[6:8] == b"\x00\x08"
        assert packet[44] == 0x45 and packet[44 + 9] == 1
    process.wait(timeout=10)

    # Mode 2 diverts the echo request to the stream, which injects it back: it re-enters and
    # is answered.
    process, path = start_capture(lab, driver, 2, ICMP_ONLY, 1, relay=True)
    assert ping_from(lab, PEER)
    assert captured(path)[0][44 + 12:44 + 16] == ip4(PEER)
    process.wait(timeout=10)

    # Mode 5 takes what port control refuses: a SYN to a closed port from a host the client has
    # not talked to is neither reset nor lost.
    process, path = start_capture(lab, driver, 5, TCP_ONLY, 10)
    lab.wire.ip("addr", "add", "192.0.2.10/24", "dev", "br0")
    assert connect_from_peer(lab, "192.0.2.10").startswith("failed")
    segment = captured(path)[0]
    assert segment[4] & 1 and struct.unpack_from(">H", segment, 44 + 20 + 2)[0] == 7000
    process.kill()


def test_only_root_captures(lab, driver):  # noqa: F811
    driver.start()
    for device in ("VpnPacket", "VpnLog"):
        assert on_device(driver, device, [], as_nobody=True, in_group=True)["open"] == "refused"
    # Every device takes CAPTURE_SET_FILTER, so the request itself is refused to a group member.
    member = on_device(driver, "VpnIoctl", [[CAPTURE_SET_FILTER, capture_block(1, ICMP_ONLY), 0]],
                       as_nobody=True, in_group=True)
    # The group opens the control device (it reads statistics there), but not to install a filter.
    assert member["open"] != "refused", member
    assert member["answers"][0][0] == ACCESS_DENIED, member


def test_pkttrace_traces_what_its_expression_names(lab, driver):  # noqa: F811
    if not (driver.install / "logkeeper").exists():
        pytest.skip("the log service is not built")
    driver.start()
    add_peer_address(lab)
    # The log service names a traced packet by its class.
    (driver.install / "packet_check.cf").write_text("# expression ; class\nicmp[icmptype] = icmp-echo; echo request\n")
    logkeeper = lab.start(lab.client, str(driver.install / "logkeeper"), env=driver.env(), log="logkeeper.out")
    text = driver.install / "logfile.txt"
    assert wait_until(lambda: text.exists() and b"logkeeperd" in text.read_bytes(), timeout=15)

    bad = tool(driver, "pkttrace", "tcp", "port")
    assert bad.returncode == 1 and bad.stderr.startswith("pkttrace: "), bad.stderr
    assert wait_until(lambda: "does not compile" in text.read_text(errors="replace"), timeout=10)

    for expression, match, other in ((["host", PEER], PEER, "192.0.2.1"), (["icmp"], PEER, None),
                                     (["arp"], None, None)):
        trace = subprocess.Popen(["ip", "netns", "exec", lab.client.name, str(driver.install / "pkttrace"), "-V",
                                  *expression], env=driver.env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        assert "Tracing packet flow started" in trace.stdout.readline()
        before = len(text.read_text(errors="replace").splitlines())
        if other:
            ping_from(lab, other)
        ping_from(lab, PEER)
        if match is None:
            lab.client.ip("neigh", "flush", "dev", "eth0")
            ping_from(lab, "192.0.2.1")
        assert wait_until(lambda: [l for l in text.read_text(errors="replace").splitlines()[before:]
                                   if "entered the driver" in l], timeout=10), expression
        if other:
            traced = [l for l in text.read_text(errors="replace").splitlines()[before:] if "entered" in l]
            assert not any(f"address={other}" in l for l in traced), traced
        trace.communicate("\n", timeout=10)
        assert trace.returncode == 0

    # A port expression: datagrams to that port are traced, a ping and another port are not.
    send_udp = ("import socket, sys\n"
                "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('192.0.2.2', int(sys.argv[1])))\n")
    trace = subprocess.Popen(["ip", "netns", "exec", lab.client.name, str(driver.install / "pkttrace"), "-V",
                              "udp", "port", "5353"], env=driver.env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert "Tracing packet flow started" in trace.stdout.readline()
    before = len(text.read_text(errors="replace").splitlines())
    ping_from(lab, PEER)
    lab.wire.run("python3", "-c", send_udp, "5354", check=False)
    lab.wire.run("python3", "-c", send_udp, "5353", check=False)
    assert wait_until(lambda: [l for l in text.read_text(errors="replace").splitlines()[before:]
                               if "entered the driver" in l], timeout=10)
    traced = [l for l in text.read_text(errors="replace").splitlines()[before:] if "entered" in l]
    assert any("service port=5353" in l for l in traced), traced
    assert not any("Echo" in l or "5354" in l for l in traced), traced
    trace.communicate("\n", timeout=10)
    assert trace.returncode == 0
    # A length expression counts the datagram as libpcap counts an Ethernet frame: a 1028-byte
    # echo is 1042 bytes long on Ethernet.
    trace = subprocess.Popen(["ip", "netns", "exec", lab.client.name, str(driver.install / "pkttrace"), "-V",
                              "icmp", "and", "greater", "1040"], env=driver.env(), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert "Tracing packet flow started" in trace.stdout.readline()
    before = len(text.read_text(errors="replace").splitlines())
    ping_from(lab, PEER)
    lab.wire.run("ping", "-c", "1", "-W", "1", "-s", "1000", "-I", "192.0.2.1", "192.0.2.2", check=False)
    assert wait_until(lambda: [l for l in text.read_text(errors="replace").splitlines()[before:]
                               if "entered the driver" in l], timeout=10)
    traced = [l for l in text.read_text(errors="replace").splitlines()[before:] if "entered" in l]
    assert any("address=192.0.2.1" in l for l in traced) and not any(f"address={PEER}" in l for l in traced), traced
    trace.communicate("\n", timeout=10)
    assert trace.returncode == 0
    lines = text.read_text(errors="replace").splitlines()
    assert any("Echo request" in l and l.endswith("packet= (echo request)") for l in lines), lines[-20:]
    assert not any("Echo reply" in l and "(echo request)" in l for l in lines)
    logkeeper.send_signal(signal.SIGTERM)
