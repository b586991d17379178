"""The console's own dial-up, as a user meets it under Xvfb: the entry chosen on the Options page is
dialled after the next logon, through the Auto Dialer dialog and the progress dialog, and the
log-off asks before it hangs the line up. NetworkManager is the scripted one of the platform tests
on a bus of the user's own, which the console takes for its system bus."""
from __future__ import annotations

import json
import pathlib
import shutil
import sys

from netlab import wait_until
from test_console import TITLE, Console, console_on_service, first_logon
from test_vantaapi import as_account

NM_STANDIN = pathlib.Path(__file__).resolve().parent.parent / "platform" / "nm_standin.py"


class UsersNetworkManager:
    """dbus-daemon and the stand-in run as the console's account, so that it may use the bus."""

    def __init__(self, lab, console: Console, script: dict):
        folder = console.runtime
        socket_path = folder / "system_bus"
        self.address = f"unix:path={socket_path}"
        self.journal = folder / "nm-journal"
        (folder / "nm-script.json").write_text(json.dumps(script))
        # A copy the account can read: the source tree may be closed to it (a clone under /root).
        standin = folder / NM_STANDIN.name
        shutil.copyfile(NM_STANDIN, standin)
        as_user = as_account()
        lab.start(lab.client, *as_user, "dbus-daemon", "--session", "--nofork", f"--address={self.address}",
                  log="console-dbus.log")
        assert wait_until(socket_path.exists), (lab.root / "console-dbus.log").read_text()
        lab.start(lab.client, *as_user, sys.executable, str(standin), self.address,
                  str(folder / "nm-script.json"), str(self.journal), log="console-nm.log")
        assert wait_until(lambda: "ready" in self.calls()), (lab.root / "console-nm.log").read_text()

    def calls(self) -> list[str]:
        return self.journal.read_text().splitlines() if self.journal.exists() else []


def test_the_chosen_entry_is_dialled_after_logon_and_hung_up_at_log_off_when_the_user_agrees(stage):
    with console_on_service(stage) as (client, console):
        desktop = console.desktop
        manager = UsersNetworkManager(client.lab, console, {"connections": [
            {"id": "Mobile", "type": "gsm", "number": "*99#", "username": "ann", "password": "s3cret"}]})
        env = {"DBUS_SYSTEM_BUS_ADDRESS": manager.address}

        first = console.start(env=env)
        first_logon(console)
        desktop.key("alt+i")  # Options
        desktop.key("alt+n")  # the dial-up entry at start
        desktop.key("Down")   # None, then Mobile
        desktop.key("alt+g")  # leaving the page offers to apply
        desktop.press_in(desktop.wait_window(TITLE, count=2), "alt+y")
        desktop.wait_window(TITLE)
        desktop.key("alt+l")  # nothing is dialled yet: nothing is asked
        assert first.wait(timeout=60) == 0, first.stdout.read()
        assert "ActivateConnection Mobile" not in manager.calls()

        second = console.start(env=env)
        first_logon(console)  # nothing was defined, so the user has no database yet
        dialer = desktop.wait_window("Auto Dialer")
        desktop.shot("auto-dialer")
        desktop.press_in(dialer, "Return")
        assert wait_until(lambda: "ActivateConnection Mobile" in manager.calls(), timeout=60), manager.calls()
        desktop.wait_gone("Dialing Mobile.")
        desktop.wait_window(TITLE)

        desktop.key("alt+l")
        question = desktop.wait_window(TITLE, count=2)  # "Hang-up AutoDial connection?"
        desktop.shot("hang-up-question")
        desktop.press_in(question, "alt+y")
        assert second.wait(timeout=60) == 0, second.stdout.read()
        assert "DeactivateConnection Mobile" in manager.calls()
