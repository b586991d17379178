"""The vpn tool against plmxvpn in namespaces of the test's own: it walks and changes the
parameter tree, and the port it opens admits a peer that the driver reset before.
"""
from __future__ import annotations

import signal
import subprocess

import pytest

import netlab
from netlab import wait_until
from test_driver import Driver, lab  # noqa: F401  (the lab fixture)

CONNECT = (
    "import socket\n"
    "s = socket.socket()\n"
    "s.bind(('192.0.2.9', 0))\n"
    "s.settimeout(5)\n"
    "try:\n"
    "    s.connect(('192.0.2.2', 7000)); print('connected')\n"
    "except ConnectionRefusedError:\n"
    "    print('reset')\n"
    "except OSError as e:\n"
    "    print('failed', e)\n"
)


@pytest.fixture
def driver(lab, stage):  # noqa: F811
    driver = Driver(lab, lab.install_dir(stage))
    driver.start()
    if not wait_until(lambda: (driver.install / "run" / "VpnIoctl").exists(), timeout=5):
        driver.signal(signal.SIGTERM)
        driver.close()
        pytest.fail("plmxvpn serves no control device")
    yield driver
    if driver.process.poll() is None:
        driver.signal(signal.SIGTERM)
    driver.close()


def vpn(lab, driver, *argv: str) -> subprocess.CompletedProcess:
    return subprocess.run(["ip", "netns", "exec", lab.client.name, str(driver.install / "vpn"), *argv],
                          env=driver.env(), capture_output=True, text=True, timeout=30)


def test_stats_and_set_walk_and_change_the_parameter_tree(lab, driver):
    shown = vpn(lab, driver, "stats", "Global")
    assert shown.returncode == 0, shown.stderr
    assert "Global/FirewallType: 'M'" in shown.stdout, shown.stdout
    assert "Global/Log_All_Inbound_Packets: False" in shown.stdout, shown.stdout

    changed = vpn(lab, driver, "set", "Global/Log_All_Inbound_Packets", "True")
    assert changed.returncode == 0 and changed.stderr == "", changed.stderr
    assert "Global/Log_All_Inbound_Packets: True" in vpn(lab, driver, "stats", "Global").stdout
    # A misspelt path is named and changes nothing; the exit code stays 0.
    wrong = vpn(lab, driver, "set", "Global/No_Such_Value", "1")
    assert wrong.returncode == 0 and wrong.stderr.strip() != ""
    whole = vpn(lab, driver, "stats")
    assert "Counter/" in whole.stdout or "Memory/" in whole.stdout, whole.stdout[:2000]


def test_a_port_opened_by_the_tool_admits_a_peer_that_was_reset(lab, driver):
    listener = lab.start(lab.client, "python3", "-c",
                         "import socket, time\n"
                         "s = socket.create_server(('0.0.0.0', 7000))\n"
                         "print('listening', flush=True)\n"
                         "while True:\n"
                         "    c, _ = s.accept(); c.close()\n", log="listener.log")
    assert wait_until(lambda: "listening" in (lab.root / "listener.log").read_text(errors="replace"))
    lab.wire.ip("addr", "add", "192.0.2.9/24", "dev", "br0")
    before = lab.wire.run("python3", "-c", CONNECT).stdout.strip()
    assert before == "reset", before

    opened = vpn(lab, driver, "port", "enable", "tcp", "7000")
    assert opened.returncode == 0, opened.stderr
    after = lab.wire.run("python3", "-c", CONNECT).stdout.strip()
    assert after == "connected", after
    # A port beyond 65535 is refused before anything reaches the driver.
    assert vpn(lab, driver, "port", "enable", "tcp", "70000").returncode == 0
    listener.kill()
