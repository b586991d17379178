"""The console's Port Control and Options pages as a user meets them, under Xvfb with the service
and the lab gateway: a port added on the page lets a peer in that was refused before; Change
Password stores the user's data under the new password, which the next logon takes; the log viewer
shows the service's own log and System Information its report. Screenshots land in
build/screenshots/lab/."""
from __future__ import annotations

import os
import shutil
import subprocess

import netlab
from netlab import GATEWAY_ADDRESS, wait_until
from test_console import LOGON, PASSWORD, TITLE, first_logon, service  # noqa: F401
from test_vantaapi import ACCOUNT, GROUP, as_account

PORT = 8443
PEER = "192.0.2.60"
NEW_PASSWORD = "lab second 77"
SERVER = ("import socket\n"
          f"s = socket.create_server(('0.0.0.0', {PORT}))\n"
          "print('listening', flush=True)\n"
          "while True:\n"
          "    c, _ = s.accept(); c.sendall(b'hello'); c.close()\n")
CLIENT = ("import socket, sys\n"
          "try:\n"
          f"    c = socket.create_connection((sys.argv[1], {PORT}), timeout=3); print(c.recv(16).decode())\n"
          "except OSError as e:\n"
          "    print('refused', e)\n")


def reaches_port(lab, host) -> bool:
    return "hello" in host.run("python3", "-c", CLIENT, "192.0.2.2", check=False, timeout=30).stdout


def define_gateway(client, console) -> None:
    """The user's database with one gateway, under PASSWORD, as a program on the library writes it."""
    users = console.install / "USERS"
    users.mkdir(exist_ok=True)
    shutil.chown(users, group=GROUP)
    os.chmod(users, 0o2770)
    database = users / f"{ACCOUNT}.dat"
    example = subprocess.run(["ip", "netns", "exec", client.lab.client.name,
                              *as_account(str(console.install / "vantaexample")),
                              "--database", str(database), "--password", PASSWORD, "--gateway", GATEWAY_ADDRESS,
                              "--key", "correct horse battery staple", "--local-id", netlab.CLIENT_ADDRESS,
                              "--remote-id", GATEWAY_ADDRESS, "--tunnel", "198.51.100.0/24", "--wait", "1"],
                             env=client.env(), capture_output=True, text=True, timeout=240)
    assert "gateway: 0" in example.stdout, example.stdout


def test_port_control_opens_a_port_and_the_options_change_the_password(service):  # noqa: F811
    client, console = service
    desktop, lab = console.desktop, client.lab
    server = lab.start(lab.client, "python3", "-c", SERVER, log="port-server.log")
    assert wait_until(lambda: "listening" in (lab.root / "port-server.log").read_text(errors="replace"))
    peer = lab.add_host("pc", PEER)
    define_gateway(client, console)
    started = console.start()
    console.log_on()
    desktop.wait_window(TITLE)
    # Port control is in force before the port is added: the peer is refused.
    assert not reaches_port(lab, peer), "the port was open before it was added"

    desktop.key("alt+t")  # Port Control
    desktop.key("alt+n")
    desktop.wait_window("New Port Control")
    desktop.key("ctrl+a")
    desktop.type(str(PORT))
    desktop.key("alt+t")  # TCP
    desktop.shot("port-control-new")
    desktop.key("Return")
    desktop.wait_gone("New Port Control")
    desktop.wait_window(TITLE)
    desktop.shot("port-control-page")
    assert wait_until(lambda: reaches_port(lab, peer), timeout=20)

    desktop.key("alt+i")  # Options
    desktop.shot("options-page")
    desktop.key("alt+p")  # Display Log
    desktop.wait_window("Korvell Client VPN Log")
    desktop.shot("log-viewer")
    desktop.key("Escape")
    desktop.wait_gone("Korvell Client VPN Log")
    desktop.wait_window(TITLE)
    desktop.key("alt+y")  # System Information
    desktop.wait_window("System Information")
    desktop.shot("system-information")
    desktop.key("Escape")
    desktop.wait_gone("System Information")

    database = console.install / "USERS" / f"{ACCOUNT}.dat"
    before = database.read_bytes()
    desktop.wait_window(TITLE)
    desktop.key("alt+w")  # Change Password
    desktop.wait_window("Change Password")
    desktop.type(PASSWORD)
    desktop.key("Tab")
    desktop.type(NEW_PASSWORD)
    desktop.key("Tab")
    desktop.type(NEW_PASSWORD)
    desktop.key("Return")
    desktop.wait_gone("Change Password")
    desktop.wait_window(TITLE)
    desktop.key("alt+l")  # Log Off
    assert started.wait(timeout=60) == 0, started.stdout.read()
    assert database.read_bytes() != before  # written again, under the new password
    cf = console.install / "portcontrol.cf"
    assert cf.exists() and f"tcp {PORT}" in cf.read_text().lower(), cf.read_text() if cf.exists() else "none"

    # The old password no longer opens it; the new one does.
    refused = console.start()
    console.log_on()
    box = desktop.wait_window(LOGON, count=2)
    desktop.shot("old-password-refused")
    desktop.press_in(box, "Return")
    desktop.wait_window(LOGON)
    desktop.key("Escape")
    assert refused.wait(timeout=60) == 0

    again = console.start()
    console.log_on(NEW_PASSWORD)
    desktop.wait_window(TITLE)
    desktop.shot("logged-on-with-the-new-password")
    desktop.key("alt+l")
    assert again.wait(timeout=60) == 0
    server.kill()


def test_a_new_gateway_is_refused_a_bad_address_and_a_short_secret_and_then_kept(service):  # noqa: F811
    client, console = service
    desktop = console.desktop
    started = console.start()
    first_logon(console)
    desktop.key("alt+n")  # New gateway
    desktop.wait_window("Security Gateway")
    desktop.type("x" * 70)  # longer than an address may be
    desktop.key("Return")
    box = desktop.wait_window(TITLE, count=2)
    desktop.shot("gateway-bad-address")
    desktop.press_in(box, "Return")
    desktop.wait_window("Security Gateway")
    desktop.key("alt+a", "ctrl+a")
    desktop.type(GATEWAY_ADDRESS)
    desktop.key("alt+d")  # Download VPN Policy off: a gateway of another make
    desktop.key("alt+c")
    desktop.type(netlab.CLIENT_ADDRESS)
    desktop.key("alt+e")
    desktop.type("too short")
    desktop.key("Return")
    box = desktop.wait_window(TITLE, count=2)
    desktop.shot("gateway-short-secret")
    desktop.press_in(box, "Return")
    desktop.wait_window("Security Gateway")
    desktop.key("alt+e", "ctrl+a")
    desktop.type("correct horse battery staple")
    desktop.shot("gateway-sheet")
    desktop.key("Return")
    if not wait_until(lambda: not desktop.windows("Security Gateway"), timeout=30):
        desktop.shot("gateway-sheet-stays")
        raise AssertionError(desktop.titles())
    desktop.wait_window(TITLE)
    desktop.shot("gateway-added")
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()
    database = console.install / "USERS" / f"{ACCOUNT}.dat"
    assert database.exists() and database.stat().st_size > 64

    # After a restart the gateway is still there: its properties open with the address.
    again = console.start()
    console.log_on()
    desktop.wait_window(TITLE)
    desktop.shot("gateway-after-restart")
    desktop.key("alt+p")  # Properties of the selected (only) gateway
    desktop.wait_window("Security Gateway")
    desktop.shot("gateway-properties")
    desktop.key("Escape")
    desktop.wait_gone("Security Gateway")
    desktop.wait_window(TITLE)
    desktop.key("alt+l")
    assert again.wait(timeout=60) == 0


def test_policies_made_on_the_page_are_kept_in_the_users_database(service):  # noqa: F811
    client, console = service
    desktop = console.desktop
    define_gateway(client, console)
    database = console.install / "USERS" / f"{ACCOUNT}.dat"
    before = database.read_bytes()
    started = console.start()
    console.log_on()
    desktop.wait_window(TITLE)
    desktop.key("alt+o")  # Policies
    desktop.key("alt+n")  # a new IKE policy
    desktop.wait_window("IKE Policy")
    desktop.type("lab phase one")
    desktop.shot("ike-policy-new")
    desktop.key("Return")
    desktop.wait_gone("IKE Policy")
    desktop.wait_window(TITLE)
    desktop.key("alt+w")  # a new VPN policy
    desktop.wait_window("VPN Policy")
    desktop.type("lab phase two")
    desktop.key("Return")
    desktop.wait_gone("VPN Policy")
    desktop.wait_window(TITLE)
    desktop.shot("policies-page")
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()
    after = database.read_bytes()
    assert after != before and len(after) > len(before)
