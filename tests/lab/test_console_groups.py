"""Groups of gateways in the console, driven by real keys under Xvfb against the service and the
lab gateway: New Group refuses an empty name and lets an empty group vanish; a group of a silent
gateway and the lab gateway connects through the second when the first fails, carries a ping and
disconnects, also by a second start's /n and /d; its Group Properties refuses an address already
defined, edits a member, connects one member by itself while the window stays live, cancels that
and deletes the member; Delete on the Gateways page removes the group. One console for the whole
file. Screenshots land in build/screenshots/lab/."""
from __future__ import annotations

import pytest

from netlab import GATEWAY_ADDRESS, wait_until
import test_ike_tunnel as ike
from test_console import (SHEET, TITLE, console_on_service, first_logon, log_text, new_gateway, pings,
                          try_live_and_cancel)

GROUP_WINDOW = "Group Properties"
CREATE = "Create Group"
GROUP = "lab-pair"  # a shortcut's /n:NAME holds no blank
# The library lists gateways by address: the silent one, on a network of the client's link where
# no host answers, comes first in its group, also after its edit.
SILENT_NET = "10.9.9.0/24"
SILENT = "10.9.9.9"
MOVED = "10.9.9.10"
# A silent gateway is given up after some 15 seconds instead of half a minute: time enough to
# see a window answer meanwhile. The lab gateway answers well within them.
QUICK_TIMEOUTS = "ikehostd.timeout=5\nikehostd.retransmissions=2"


@pytest.fixture
def negotiating_quickly(stage):
    with console_on_service(stage, ike.gateway_config(False, esp="3des-sha1-modp1024"),
                            settings=QUICK_TIMEOUTS) as running:
        yield running


def answer_box(desktop, shot: str, key: str = "Return", over: str = TITLE) -> None:
    """A message box over the window `over`: look at it and answer it. The box has the main
    window's title, so that title is shown twice while it is open."""
    desktop.wait_window(TITLE, count=2, timeout=60)
    desktop.shot(shot)
    desktop.key(key)
    assert wait_until(lambda: len(desktop.windows(TITLE)) == 1, timeout=30), desktop.titles()
    desktop.wait_window(over)


def create_group(desktop, name: str) -> None:
    desktop.wait_window(TITLE)
    desktop.key("alt+u")  # New Group
    desktop.wait_window(CREATE)
    desktop.type(name)
    desktop.key("Return")
    desktop.wait_gone(CREATE)
    desktop.wait_window(GROUP_WINDOW)


def count(console, text: str) -> int:
    return log_text(console.install).count(text)


def test_a_group_fails_over_to_its_second_gateway_is_edited_and_deleted(negotiating_quickly):
    client, console = negotiating_quickly
    desktop, lab = console.desktop, client.lab
    lab.client.ip("route", "add", SILENT_NET, "dev", "eth0")
    started = console.start()
    first_logon(console)

    # An empty name is refused and the dialog stays; a group left without gateways is no row.
    desktop.key("alt+u")
    desktop.wait_window(CREATE)
    desktop.shot("create-group")
    desktop.key("Return")
    answer_box(desktop, "create-group-name-missing", over=CREATE)
    desktop.type("nobody here")
    desktop.key("Return")
    desktop.wait_window(GROUP_WINDOW)
    desktop.shot("group-without-gateways")
    # Return would press Add, which has the focus in an empty group (Escape closes as OK does).
    desktop.key("Escape")
    desktop.wait_gone(GROUP_WINDOW)
    desktop.wait_window(TITLE)
    desktop.shot("group-without-gateways-vanished")

    # The group: the silent gateway first, then the lab gateway; the same address once more is refused.
    create_group(desktop, GROUP)
    new_gateway(desktop, SILENT, "203.0.113.0", very_strong=False, opener="alt+a", back=GROUP_WINDOW)
    new_gateway(desktop, GATEWAY_ADDRESS, "198.51.100.0", very_strong=True, opener="alt+a", back=GROUP_WINDOW)
    desktop.shot("group-two-gateways")
    desktop.key("alt+a")
    desktop.wait_window(SHEET)
    desktop.type(GATEWAY_ADDRESS)
    desktop.key("alt+d", "alt+c")
    desktop.type(ike.CLIENT_ID)
    desktop.key("alt+s", "alt+e")
    desktop.type(ike.PSK)
    desktop.key("Return")
    answer_box(desktop, "group-gateway-already-defined", over=SHEET)
    desktop.key("Escape")
    desktop.wait_gone(SHEET)
    desktop.wait_window(GROUP_WINDOW)
    desktop.key("Escape")
    desktop.wait_gone(GROUP_WINDOW)
    desktop.wait_window(TITLE)
    desktop.shot("group-row")

    # Connect: the silent gateway fails, the lab gateway connects and the list stops there.
    failed = count(console, f"Could not connect to security gateway {SILENT}")
    desktop.key("alt+s", "Home", "alt+c")
    assert wait_until(lambda: pings(lab), timeout=120), log_text(console.install)[-3000:] + client.logs()
    log = log_text(console.install)
    assert count(console, f"Could not connect to security gateway {SILENT}") > failed, log[-3000:]
    assert log.rindex(f"Connecting to security gateway {SILENT}") < log.rindex(
        f"Connected to security gateway {GATEWAY_ADDRESS}."), log[-3000:]
    # The silent gateway's failure is shown once the list has run, when the library kept its code.
    if wait_until(lambda: len(desktop.windows(TITLE)) == 2, timeout=5):
        answer_box(desktop, "group-first-gateway-failed")
    desktop.wait_window(TITLE)
    desktop.shot("group-connected")
    desktop.key("alt+p")  # Group Properties of the connected group
    desktop.wait_window(GROUP_WINDOW)
    desktop.shot("group-properties-connected")
    desktop.key("Escape")
    desktop.wait_gone(GROUP_WINDOW)

    # Disconnect the group row: only the connected member is disconnected.
    disconnected = count(console, f"Disconnected from security gateway {GATEWAY_ADDRESS}.")
    desktop.wait_window(TITLE)
    desktop.key("alt+s", "Home", "alt+c")
    assert wait_until(lambda: count(console, f"Disconnected from security gateway {GATEWAY_ADDRESS}.")
                      > disconnected, timeout=60), log_text(console.install)[-3000:]
    assert wait_until(lambda: not pings(lab), timeout=30)
    assert count(console, f"Disconnected from security gateway {SILENT}.") == 0
    desktop.wait_window(TITLE)
    desktop.shot("group-disconnected")

    # Edit the silent member's address; connect it alone from the group's window, which answers
    # while it is tried, and cancel that by its Disconnect; then delete it.
    desktop.key("alt+p")
    desktop.wait_window(GROUP_WINDOW)
    desktop.key("alt+s", "Home", "alt+p")
    desktop.wait_window(SHEET)
    desktop.shot("group-member-properties")
    desktop.key("alt+a", "ctrl+a")  # the secret has the focus, and keeps its bytes
    desktop.type(MOVED)
    desktop.key("alt+v", "ctrl+a")  # the gateway's phase-1 id follows its address
    desktop.type(MOVED)
    desktop.key("Return")
    if not wait_until(lambda: not desktop.windows(SHEET), timeout=30):
        desktop.shot("group-member-sheet-stays")
        raise AssertionError(desktop.titles())
    desktop.wait_window(GROUP_WINDOW)
    desktop.shot("group-member-edited")
    try_live_and_cancel(console, MOVED, "Home", "alt+a", GROUP_WINDOW, "group-member")
    assert count(console, f"Connecting to security gateway {GATEWAY_ADDRESS}") == 1
    desktop.key("alt+s", "Home", "alt+d")
    answer_box(desktop, "group-member-delete-question", key="alt+y", over=GROUP_WINDOW)
    desktop.shot("group-member-deleted")
    desktop.key("Escape")
    desktop.wait_gone(GROUP_WINDOW)

    # The group keeps the lab gateway alone; a second start's /n and /d with the group's name
    # (in other letters) connect and disconnect it; then the group is deleted.
    desktop.wait_window(TITLE)
    forwarded = console.run(f"/n:{GROUP.upper()}", timeout=120)
    assert forwarded.returncode == 0, forwarded.stdout + forwarded.stderr
    assert wait_until(lambda: pings(lab), timeout=120), log_text(console.install)[-3000:]
    assert wait_until(lambda: count(console, f"Connected to security gateway {GATEWAY_ADDRESS}.") == 2, timeout=30)
    desktop.wait_window(TITLE)
    desktop.shot("group-of-one-connected")
    forwarded = console.run(f"/d:{GROUP}", timeout=120)
    assert forwarded.returncode == 0, forwarded.stdout + forwarded.stderr
    assert wait_until(lambda: count(console, f"Disconnected from security gateway {GATEWAY_ADDRESS}.")
                      > disconnected + 1, timeout=60), log_text(console.install)[-3000:]
    assert wait_until(lambda: not pings(lab), timeout=60), log_text(console.install)[-3000:]
    desktop.wait_window(TITLE)
    desktop.key("alt+s", "Home", "alt+d")
    answer_box(desktop, "group-delete-question", key="alt+y")
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()

    # Nothing of the group is left after a restart: a forwarded /n with its name finds no gateway.
    again = console.start()
    console.log_on(started=again)
    desktop.wait_window(TITLE)
    desktop.shot("group-gone-after-restart")
    forwarded = console.start(f"/n:{GROUP}")  # answered once the box is
    answer_box(desktop, "group-not-found")
    assert forwarded.wait(timeout=60) == 0, forwarded.stdout.read()
    desktop.key("alt+l")
    assert again.wait(timeout=60) == 0, again.stdout.read()
