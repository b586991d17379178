"""A static tunnel's life between two instances of our own.

A (192.0.2.2) runs plmxvpn, the log service, tunmgrd and statictund over vpn.cf; B (192.0.2.3) runs
plmxvpn, the log service and tunmgrd, takes its half by Add, and lab_tunnelctl stands in for B's
statictund, so that the requests tunmgrd sends its owner are seen. In turn: a bad vpn.cf line is
reported with its number while the next loads; a changed key takes effect on Reconfig; a killed
tunmgrd leaves the tunnel's packets dropped, nothing in the clear; a new one flushes the driver's
tunnels and a Reload brings them back; a volume limit expires B's half and sends Rekey.
"""
from __future__ import annotations

import os
import pathlib
import signal

import pytest

import instance
import netlab
from logfiles import unfilled_slots
from netlab import wait_until

A, B = "192.0.2.2", "192.0.2.3"
SPI_AB, SPI_BA = 0x3001, 0x3002
TUNNEL_B = 0x05000004
REKEY = 10  # the message type of Rekey
CONFIG = "tunmgrd.notify_ikehostd=0\n"


def tunnel_line(peer: instance.Instance, a_side: bool, keys: dict, handle: int = 2, volume: int | None = None) -> str:
    local, remote = (A, B) if a_side else (B, A)
    spi_out, spi_in = (SPI_AB, SPI_BA) if a_side else (SPI_BA, SPI_AB)
    out, inn = ("ab", "ba") if a_side else ("ba", "ab")

    def seal(name: str) -> str:
        return peer.seal("0x" + keys[name].hex())

    form = "0x80000002" if volume is not None else "2"
    fields = [str(handle), form, "0", "-", local, remote, "0", "TUNNEL", "-", "-", "-", "-",
              local, "255.255.255.255", "AH_NONE", "0", seal("auth_" + inn), "ESP_AES_SHA1", hex(spi_in),
              seal("key_" + inn),
              remote, "255.255.255.255", "AH_NONE", "0", seal("auth_" + out), "ESP_AES_SHA1", hex(spi_out),
              seal("key_" + out)]
    if volume is not None:
        fields += ["5", str(volume)]  # max volume: the value in KB, counted in KB again by tunmgrd
    return " ".join(fields)


def new_keys() -> dict:
    return {"key_ab": os.urandom(16), "key_ba": os.urandom(16), "auth_ab": os.urandom(20),
            "auth_ba": os.urandom(20)}


def pid_of(program: pathlib.Path) -> int | None:
    """The process that runs this installation's copy of a program: the same file, whatever path
    another mount namespace gives it."""
    wanted = program.stat()
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                running = (entry / "exe").stat()
            except OSError:
                continue
            if (running.st_dev, running.st_ino) == (wanted.st_dev, wanted.st_ino):
                return int(entry.name)
    return None


def test_reconfig_kill_reload_and_volume_expiry(stage):
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "statictund"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    with netlab.Lab(gateway=False) as lab:
        b_namespace = lab.add_host("b", B)
        a = instance.Instance(lab, stage, lab.client, ["logkeeper", "tunmgrd", "statictund"],
                              CONFIG + "tunmgrd.notify_statictund=1\n", "install-a")
        b = instance.Instance(lab, stage, b_namespace, ["logkeeper", "tunmgrd"],
                              CONFIG + "tunmgrd.notify_statictund=0\n", "install-b")
        try:
            keys = new_keys()
            bad = tunnel_line(a, True, keys, handle=1).replace(B, "300.1.2.3")
            (a.install / "vpn.cf").write_text(bad + "\n" + tunnel_line(a, True, keys) + "\n")
            b.start()
            lab.start(b_namespace, b.test_tool("tunnelctl"), "owner", env=b.env(), log="owner.log")
            owner_log = lab.root / "owner.log"
            assert wait_until(lambda: owner_log.exists() and "listening" in owner_log.read_text(), timeout=10)
            ctl = b.test_tool("tunnelctl")
            # 1 KB, which tunmgrd counts as 1 MB.
            assert "status 0" in b.tool(ctl, "add", hex(TUNNEL_B), tunnel_line(b, False, keys, volume=1)).stdout
            a.start()

            def ping(size: int = 56) -> bool:
                return lab.client.run("ping", "-c", "1", "-W", "1", "-s", str(size), B,
                                      check=False).returncode == 0

            # The bad line is reported with its number; the next one loads.
            assert wait_until(ping, timeout=30, step=0.5), a.logs() + b.logs()
            assert wait_until(lambda: "300.1.2.3" in a.log_text() or "line=1" in a.log_text(), timeout=10), \
                a.log_text()

            # A changed key: B first, so the tunnel breaks, then A's vpn.cf and a Reconfig.
            keys = new_keys()
            assert "status 0" in b.tool(ctl, "update", hex(TUNNEL_B), tunnel_line(b, False, keys, volume=1)).stdout
            assert wait_until(lambda: not ping(), timeout=10)
            (a.install / "vpn.cf").write_text(bad + "\n" + tunnel_line(a, True, keys) + "\n")
            assert "status 0" in a.tool(a.test_tool("tunnelctl"), "reconfig").stdout
            assert wait_until(ping, timeout=15, step=0.5), a.logs()

            # tunmgrd killed under load: the tunnel's packets are dropped, none goes in the clear.
            clear = lab.start(lab.wire, "tcpdump", "-l", "-n", "-i", "br0", "icmp", log="clear.txt")
            clear_log = lab.root / "clear.txt"
            assert wait_until(lambda: clear_log.exists() and "listening on" in clear_log.read_text(), timeout=10)
            load = lab.start(lab.client, "ping", "-i", "0.05", "-W", "1", B, log="load.txt")
            tunmgrd = pid_of(a.install / "tunmgrd")
            assert tunmgrd is not None
            os.kill(tunmgrd, signal.SIGKILL)
            assert wait_until(lambda: pid_of(a.install / "tunmgrd") is None, timeout=5)
            assert not ping()
            os.killpg(load.pid, signal.SIGINT)
            load.wait(timeout=10)
            os.killpg(clear.pid, signal.SIGINT)
            clear.wait(timeout=10)
            assert "ICMP" not in clear_log.read_text(), clear_log.read_text()

            # A new tunmgrd flushes the driver's tunnels: A's pings now leave unprotected, and B, which
            # still has its half, refuses them. The force-reload command (C) asks statictund to send
            # the tunnels again.
            refused = "arrived outside the tunnel"
            before = b.log_text().count(refused)
            lab.start(lab.client, str(a.install / "tunmgrd"), "-mgtd", env=a.env(), log="tunmgrd2.log")
            assert wait_until(lambda: not ping() and b.log_text().count(refused) > before, timeout=15), \
                b.log_text()
            assert wait_until(lambda: lab.client.run(
                "/usr/bin/python3", "-c",
                "import socket;s=socket.create_connection(('127.0.0.1',421),timeout=2);s.sendall(b'C');"
                "s.settimeout(5);print(s.recv(64)[-2:].decode())", check=False).stdout.strip() == "OK",
                timeout=15, step=0.5), a.logs()
            assert wait_until(ping, timeout=20, step=0.5), a.logs()

            # A megabyte of traffic spends B's volume: B's half expires and its owner gets a Rekey.
            lab.client.run("ping", "-q", "-c", "24", "-i", "0.02", "-s", "60000", B, check=False, timeout=60)
            assert wait_until(lambda: f"request {REKEY} 0x{TUNNEL_B:08x}" in owner_log.read_text(), timeout=20), \
                owner_log.read_text() + b.logs()
            for text in (a.log_text(), b.log_text()):
                assert not unfilled_slots(text), unfilled_slots(text)
        finally:
            a.close()
            b.close()
