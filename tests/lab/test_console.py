"""The desktop console as a user meets it: run by an ordinary account of the client's group under
Xvfb, against the whole service and the lab gateway, driven by real keys. A first logon sets the
password; a gateway defined in the user's database shows on the Gateways page and Connect starts
its progress; a second start hands /n and /d to the running console; a wrong password, a damaged
data file, a service that is not running and an account outside the group each give their message
and lose nothing. Screenshots land in build/screenshots/lab/ for the eye."""
from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import subprocess

import pytest

import netlab
import test_ike_config as config
import test_ike_tunnel as ike
from desktop import Desktop
from fake_logind import FakeLogind
from netlab import GATEWAY_ADDRESS, PROTECTED_HOST, wait_until
from scripted_gateway import ScriptedGateway
from test_vantaapi import ACCOUNT, GROUP, XAUTH_SCRIPT, Client, as_account, ensure_account

PASSWORD = "lab logon 42"
TITLE = "Korvell Client VPN"
LOGON = "Korvell Client VPN Logon"
NEW_USER = "New user password"
SHEET = "Security Gateway"
TUNNEL = "Secure Tunnel"
SILENT = "192.0.2.9"  # no host answers there
SHOTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "screenshots" / "lab"


class Console:
    """vpnconsole of one install directory, started as `account` in the client namespace."""

    def __init__(self, desktop: Desktop, namespace: netlab.Namespace, install: pathlib.Path, home: pathlib.Path):
        self.desktop, self.namespace, self.install, self.home = desktop, namespace, install, home
        self.runtime = home / "run"
        self.runtime.mkdir(exist_ok=True)
        shutil.chown(self.runtime, user=ACCOUNT, group=GROUP)
        os.chmod(self.runtime, 0o700)

    def command(self, *argv: str, account: str = ACCOUNT) -> list[str]:
        groups = ["--regid=" + GROUP, "--init-groups"] if account == ACCOUNT else ["--regid=nogroup", "--clear-groups"]
        return ["ip", "netns", "exec", self.namespace.name, "setpriv", f"--reuid={account}", *groups,
                str(self.install / "vpnconsole"), *argv]

    def env(self, account: str = ACCOUNT) -> dict:
        home = self.home if account == ACCOUNT else self.home.parent / f"{self.home.name}-{account}"
        if not home.exists():
            home.mkdir(mode=0o700)
            shutil.chown(home, user=account)
        runtime = self.runtime if account == ACCOUNT else home
        return {**self.desktop.env(), "VURIROZOD": str(self.install), "HOME": str(home), "USER": account,
                "XDG_RUNTIME_DIR": str(runtime), "QT_QPA_PLATFORM": "xcb"}

    def start(self, *argv: str, account: str = ACCOUNT, env: dict | None = None) -> subprocess.Popen:
        return subprocess.Popen(self.command(*argv, account=account), env={**self.env(account), **(env or {})},
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)

    def run(self, *argv: str, timeout: float = 60) -> subprocess.CompletedProcess:
        return subprocess.run(self.command(*argv), env=self.env(), capture_output=True, text=True, timeout=timeout)

    def wait_window(self, started: subprocess.Popen, title: str, timeout: float = 60) -> str:
        """desktop.wait_window for a window of the console `started`, which is named when none
        comes: whether it has ended, with what code and output, or where it waits."""
        if not wait_until(lambda: self.desktop.windows(title), timeout=timeout, step=0.2):
            code = started.poll()
            if code is not None:
                state = f"ended: {code}, {started.communicate()[0]!r}"
            else:
                wchan = pathlib.Path(f"/proc/{started.pid}/wchan")
                state = f"runs, waiting in {wchan.read_text() if wchan.exists() else '?'}"
            raise AssertionError(f"no window {title!r} (console {state}; {self.desktop.state()})\n"
                                 + self.desktop.titles())
        return self.desktop.wait_window(title)

    def log_on(self, password: str = PASSWORD, started: subprocess.Popen | None = None) -> None:
        """Logs on at the logon window of the console `started`, which is named when no window
        comes."""
        if started is not None:
            self.wait_window(started, LOGON)
        else:
            assert wait_until(lambda: self.desktop.windows(LOGON), timeout=60, step=0.2), \
                f"no window {LOGON!r} ({self.desktop.state()})\n" + self.desktop.titles()
        self.desktop.type(password)
        self.desktop.key("Return")


def log_text(install: pathlib.Path) -> str:
    return "".join(p.read_text(errors="replace") for p in install.glob("**/logfile.txt"))


@contextlib.contextmanager
def console_on_service(stage, swanctl: str | None = None, script: str | None = None, settings: str = ""):
    """The whole service in a lab's client namespace and a desktop for the console; the lab
    gateway runs `swanctl`, or the scripted gateway plays `script`. `settings` go into config.cf."""
    for program in ("plmxvpn", "corvexsvc", "vpnconsole", "vantaexample"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")
    if not pathlib.Path("/var/cache/ipsec-test-gateway/initrd").exists():
        pytest.skip("the lab gateway is not installed (tests/lab/gateway install)")
    ensure_account()
    with contextlib.ExitStack() as stack:
        lab = stack.enter_context(netlab.Lab(swanctl, gateway=script is None))
        if script is not None:
            lab.scripted = stack.enter_context(ScriptedGateway(lab, stage, script))
            lab.scripted.start()
        desktop = stack.enter_context(Desktop(SHOTS))
        client = Client(lab, stage)
        if settings:
            with open(client.install / "config.cf", "a") as config_file:
                config_file.write(f"\n{settings}\n")
        try:
            client.start()
            yield client, Console(desktop, lab.client, client.install, client.home)
        finally:
            client.close()


@pytest.fixture
def service(stage):
    with console_on_service(stage) as running:
        yield running


@pytest.fixture
def negotiating(stage):
    """As `service`, with a lab gateway that takes VERY STRONG in both phases and the shared key."""
    with console_on_service(stage, ike.gateway_config(False, esp="3des-sha1-modp1024")) as running:
        yield running


@pytest.fixture
def scripted(stage, tmp_path):
    """As `service`, against the scripted gateway, which asks a user name and password."""
    script = config.gateway_script(config.make_profiles(tmp_path)[0], XAUTH_SCRIPT)
    with console_on_service(stage, script=script) as running:
        yield running


def first_logon(console: Console) -> None:
    """A new user types the password twice, which sets it."""
    console.log_on()
    console.desktop.wait_window(NEW_USER)
    console.desktop.type(PASSWORD)
    console.desktop.key("Return")
    console.desktop.wait_window(TITLE)


def new_gateway(desktop: Desktop, address: str, network: str, very_strong: bool, opener: str = "alt+n",
                back: str = TITLE) -> None:
    """New gateway by keys (`opener` opens the sheet from the window `back`): Download VPN Policy
    off, a shared secret, the gateway's id, an IKE policy, one tunnel with its VPN policy; OK."""
    desktop.key(opener)
    desktop.wait_window(SHEET)
    desktop.type(address)
    desktop.key("alt+d")  # Download VPN Policy: on for a new gateway
    desktop.key("alt+c")
    desktop.type(ike.CLIENT_ID)
    desktop.key("alt+s", "alt+e")
    desktop.type(ike.PSK)
    desktop.key("alt+v")  # Advanced: the gateway's phase-1 id has the focus
    desktop.type(address)
    if very_strong:
        desktop.key("alt+i", "End")  # STRONG, VERY STRONG
    desktop.key("alt+t", "alt+w")
    desktop.wait_window(TUNNEL)
    desktop.type("office")
    desktop.key("alt+a")
    desktop.type(network)
    desktop.key("alt+m", "ctrl+a")
    desktop.type("255.255.255.0")
    if very_strong:
        desktop.key("alt+v", "End")
    desktop.shot(f"tunnel-{address}")
    desktop.key("Return")
    desktop.wait_gone(TUNNEL)
    desktop.wait_window(SHEET)
    desktop.shot(f"sheet-{address}")
    desktop.key("alt+g", "alt+a", "Return")  # OK, from a line edit of the Gateway page
    desktop.wait_gone(SHEET)
    desktop.wait_window(back)


def pings(lab: netlab.Lab) -> bool:
    return lab.client.run("ping", "-c", "1", "-W", "2", PROTECTED_HOST, check=False).returncode == 0


def disconnect_first_row(console: Console, lab: netlab.Lab) -> None:
    """Disconnect the first row, once the console has taken the key: its line is in the log."""
    desktop = console.desktop
    marks = log_text(console.install).count(f"Disconnecting from security gateway {GATEWAY_ADDRESS}")
    for _ in range(3):
        desktop.wait_window(TITLE)
        desktop.key("alt+s", "Home", "alt+c")
        if wait_until(lambda: log_text(console.install).count(
                f"Disconnecting from security gateway {GATEWAY_ADDRESS}") > marks, timeout=20):
            break
    assert wait_until(lambda: not pings(lab), timeout=60), log_text(console.install)[-3000:]
    desktop.wait_window(TITLE)


def try_live_and_cancel(console: Console, address: str, row: str, opener: str, window: str, shot: str) -> None:
    """Connect the `row` key's row of `window` to the silent `address`; while it is tried the
    window answers `opener` (a Security Gateway sheet), and its Disconnect cancels the try."""
    desktop = console.desktop
    cancelled = "Enabling the tunnel was cancelled."
    marks = log_text(console.install).count(cancelled)
    desktop.key("alt+s", row, "alt+c")
    assert wait_until(lambda: f"Connecting to security gateway {address}" in log_text(console.install), timeout=60), \
        log_text(console.install)[-3000:]
    desktop.key(opener)
    desktop.wait_window(SHEET, timeout=10)
    desktop.key("Escape")
    desktop.wait_gone(SHEET)
    desktop.wait_window(window)
    desktop.shot(f"{shot}-trying")
    # Disconnect, which cancels the try under a box of the main window's title. The box is up
    # before the try ends, and goes only once the console is idle again: wait for both in turn.
    desktop.key("alt+s", row, "alt+c")
    assert wait_until(lambda: log_text(console.install).count(cancelled) > marks, timeout=60), \
        log_text(console.install)[-3000:]
    assert wait_until(lambda: len(desktop.windows(TITLE)) == 1, timeout=60), desktop.titles()
    desktop.wait_window(window)
    desktop.shot(f"{shot}-cancelled")


def test_a_new_user_defines_a_gateway_by_hand_connects_pings_and_cancels_a_silent_one(negotiating):
    client, console = negotiating
    desktop, lab = console.desktop, client.lab
    started = console.start()
    first_logon(console)
    new_gateway(desktop, GATEWAY_ADDRESS, "198.51.100.0", very_strong=True)
    desktop.key("alt+s", "Home", "alt+c")
    assert wait_until(lambda: pings(lab), timeout=90), log_text(console.install)[-3000:] + client.logs()
    desktop.shot("connected")

    # A gateway that never answers: the window stays live while it is tried, and Cancel ends it.
    new_gateway(desktop, SILENT, "203.0.113.0", very_strong=False)
    try_live_and_cancel(console, SILENT, "End", "alt+n", TITLE, "silent")
    assert pings(lab), client.logs()

    # Both gateways stay in the user's database over a restart of the console and the service.
    disconnect_first_row(console, lab)
    desktop.wait_window(TITLE)
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()
    client.restart()
    with FakeLogind() as logind:
        again = console.start(env=logind.env())
        console.log_on()
        desktop.wait_window(TITLE)
        desktop.shot("after-restart")
        desktop.key("alt+s", "Home", "alt+c")
        assert wait_until(lambda: pings(lab), timeout=90), log_text(console.install)[-3000:] + client.logs()
        # Before the machine sleeps, every gateway is disconnected.
        disconnected = f"Disconnected from security gateway {GATEWAY_ADDRESS}."
        marks = log_text(console.install).count(disconnected)
        logind.send("sleep")
        assert wait_until(lambda: log_text(console.install).count(disconnected) > marks, timeout=60), \
            log_text(console.install)[-3000:]
        assert not pings(lab)
        # The box that the disconnection is shown under goes once the console has done.
        assert wait_until(lambda: len(desktop.windows(TITLE)) == 1, timeout=60), desktop.titles()
        desktop.wait_window(TITLE)
        desktop.key("alt+l")
        assert again.wait(timeout=60) == 0, again.stdout.read()


def test_a_new_user_logs_on_sees_a_gateway_connects_and_a_second_start_forwards(service):
    client, console = service
    desktop = console.desktop
    first = console.start()
    first_logon(console)
    desktop.shot("first-logon")
    prefs = console.install / "vpnconsole.dat"
    assert wait_until(prefs.exists, timeout=10), first.stdout
    assert prefs.stat().st_mode & 0o007 == 0, oct(prefs.stat().st_mode)
    desktop.key("alt+l")  # Log Off: nothing is connected, so nothing is asked
    assert first.wait(timeout=60) == 0, first.stdout.read()

    # The user's database gets a gateway and a tunnel, as a program on the library defines them.
    database = console.install / "USERS" / f"{ACCOUNT}.dat"
    example = subprocess.run(["ip", "netns", "exec", client.lab.client.name,
                              *as_account(str(console.install / "vantaexample")),
                              "--database", str(database), "--password", PASSWORD, "--gateway", GATEWAY_ADDRESS,
                              "--key", "correct horse battery staple", "--local-id", netlab.CLIENT_ADDRESS,
                              "--remote-id", GATEWAY_ADDRESS, "--tunnel", "198.51.100.0/24", "--wait", "1"],
                             env=client.env(), capture_output=True, text=True, timeout=240)
    assert "gateway: 0" in example.stdout, example.stdout

    # A wrong password keeps the logon open and the database as it was.
    before = database.read_bytes()
    second = console.start()
    console.log_on("not the password")
    box = desktop.wait_window(LOGON, count=2)  # the box over the logon
    desktop.shot("wrong-password")
    desktop.press_in(box, "Return")
    assert database.read_bytes() == before
    desktop.wait_window(LOGON)
    desktop.key("ctrl+a")
    desktop.type(PASSWORD)
    desktop.key("Return")
    desktop.wait_window(TITLE)
    desktop.shot("gateway-listed")

    desktop.key("alt+c")  # Connect the selected (only) row
    assert wait_until(lambda: f"Connecting to security gateway {GATEWAY_ADDRESS}" in log_text(console.install),
                      timeout=60), log_text(console.install)[-3000:]
    desktop.shot("connecting")
    # The gateway does not negotiate with this client yet: the failure ends in a box.
    desktop.press_in(desktop.wait_window(TITLE, count=2, timeout=200), "Return")

    # A second start hands its line over and ends.
    for line, expected in (("/n:192.0.2.1", f"Connecting to security gateway {GATEWAY_ADDRESS}"),
                           ("/d", None), ("/d:192.0.2.1", None), ("/x", None)):
        marks = log_text(console.install).count(expected) if expected else 0
        forwarded = console.run(line, timeout=120)
        assert forwarded.returncode == 0, forwarded.stdout + forwarded.stderr
        if expected:
            assert wait_until(lambda: log_text(console.install).count(expected) > marks, timeout=60)
            desktop.press_in(desktop.wait_window(TITLE, count=2, timeout=200), "Return")
    desktop.wait_window(TITLE)
    desktop.key("alt+l")
    assert second.wait(timeout=120) == 0


def test_damaged_files_and_an_account_outside_the_group_get_their_message_and_lose_nothing(service):
    client, console = service
    desktop = console.desktop
    users = console.install / "USERS"
    users.mkdir(exist_ok=True)
    shutil.chown(users, group=GROUP)
    os.chmod(users, 0o2770)
    damaged = users / f"{ACCOUNT}.dat"
    damaged.write_bytes(b"\x05\x00\x10\x00\x00\x00" + b"not a database")
    shutil.chown(damaged, user=ACCOUNT, group=GROUP)
    before = damaged.read_bytes()
    started = console.start()
    console.log_on()
    box = desktop.wait_window(LOGON, count=2)
    desktop.shot("damaged-database")
    desktop.press_in(box, "Return")
    desktop.wait_window(LOGON)
    desktop.key("Escape")
    assert started.wait(timeout=60) == 0
    assert damaged.read_bytes() == before

    prefs = console.install / "vpnconsole.dat"
    prefs.write_bytes(b"\x02\x00\x04\x00\x00\x00junk")
    shutil.chown(prefs, user=ACCOUNT, group=GROUP)
    started = console.start()
    console.wait_window(started, TITLE)
    desktop.shot("damaged-preferences")
    desktop.key("Return")
    assert started.wait(timeout=60) == 1
    assert prefs.read_bytes() == b"\x02\x00\x04\x00\x00\x00junk"

    # An account outside the group cannot open the driver; the console says so and stops.
    outside = console.start(account="nobody")
    if not wait_until(lambda: desktop.windows(TITLE) or outside.poll() is not None, timeout=60):
        outside.kill()
    assert desktop.windows(TITLE), (outside.returncode, outside.communicate()[0], desktop.titles())
    desktop.shot("outside-the-group")
    # Each box is answered once; the next one, if any, comes after it has gone.
    seen: set[str] = set()
    while wait_until(lambda: outside.poll() is not None or set(desktop.windows(TITLE)) - seen, timeout=60) \
            and outside.poll() is None:
        desktop.press_in(next_window(desktop, TITLE, seen), "Return")
    assert outside.wait(timeout=60) != 0


def test_a_console_started_before_the_service_says_so_and_stops(stage):
    if not (stage / "vpnconsole").exists():
        pytest.skip("vpnconsole is not built")
    ensure_account()
    with netlab.Lab(gateway=False) as lab, Desktop(SHOTS) as desktop:
        client = Client(lab, stage)
        try:
            client.share_with_group()
            console = Console(desktop, lab.client, client.install, client.home)
            started = console.start()
            # Each box is answered once; the next one, if any, comes after it has gone.
            seen: set[str] = set()
            while wait_until(lambda: started.poll() is not None or set(desktop.windows(TITLE)) - seen, timeout=60) \
                    and started.poll() is None:
                box = next_window(desktop, TITLE, seen)
                if len(seen) == 1:
                    desktop.shot("service-not-running")
                desktop.press_in(box, "Return")
            assert started.wait(timeout=30) == 1, f"{started.communicate()[0]}; {desktop.state()}"
            assert len(seen) == 3  # the driver, the open error, and that the console cannot start
            assert not (client.install / "vpnconsole.dat").exists()
        finally:
            client.close()


def test_the_console_logs_off_when_its_session_ends_and_after_a_resume(service):
    """logind's session turning inactive logs off without a question; a resume runs the site's
    restart program and logs off twice, which ends a console without a tray."""
    client, console = service
    follows, stops = "The console follows the desktop session", "The console no longer follows"
    restarted = console.install / "restarted"  # the console writes into the install folder
    restart = console.install / "restart"
    restart.write_text(f"#!/bin/sh\ntouch {restarted}\n")
    os.chmod(restart, 0o755)
    with FakeLogind() as logind:
        started = console.start(env=logind.env())
        first_logon(console)
        assert wait_until(lambda: follows in log_text(console.install), timeout=30), log_text(console.install)[-3000:]
        logind.send("sleep")  # nothing is connected: nothing to do, the window stays
        logind.send("inactive")
        assert started.wait(timeout=60) == 0, started.stdout.read()
        assert stops in log_text(console.install)
        assert not restarted.exists()

        again = console.start(env=logind.env())
        first_logon(console)  # nothing was defined, so the user has no database yet
        assert wait_until(lambda: log_text(console.install).count(follows) == 2, timeout=30)
        logind.send("wake")
        assert again.wait(timeout=60) == 0, again.stdout.read()
        assert wait_until(restarted.exists, timeout=10)
        assert log_text(console.install).count(stops) == 2


def next_window(desktop: Desktop, title: str, seen: set[str], timeout: float = 60) -> str:
    """The first window titled `title` that is not in `seen`, focused, and then seen."""
    assert wait_until(lambda: set(desktop.windows(title)) - seen, timeout=timeout, step=0.2), desktop.titles()
    window = next(w for w in reversed(desktop.windows(title)) if w not in seen)
    desktop.focus(window)
    seen.add(window)
    return window


def connect_with_login(console: Console, gateway, shots: bool = False) -> None:
    """Connect the first row and answer the gateway's user name and password prompts."""
    desktop = console.desktop
    desktop.key("alt+s", "Home", "alt+c")
    for answer in (config.USER, config.PASSWORD):
        prompt = desktop.wait_window(TITLE, count=2, timeout=60)
        if shots:
            desktop.shot(f"xauth-prompt-{'user' if answer == config.USER else 'password'}")
        desktop.type(answer)
        desktop.key("Return")
        assert wait_until(lambda: prompt not in desktop.windows(TITLE), timeout=30), desktop.titles()
    assert gateway.wait_for(f"XAUTH reply user={config.USER} password=match", timeout=60), gateway.output()
    assert wait_until(lambda: f"Connected to security gateway {GATEWAY_ADDRESS}." in log_text(console.install),
                      timeout=60), log_text(console.install)[-3000:]
    desktop.wait_window(TITLE)


def test_a_gateway_of_the_own_line_asks_for_the_login_in_the_prompt_dialog(scripted):
    client, console = scripted
    desktop, gateway = console.desktop, client.lab.scripted
    started = console.start()
    first_logon(console)
    desktop.key("alt+n")
    desktop.wait_window(SHEET)
    desktop.type(GATEWAY_ADDRESS)  # Download VPN Policy stays on
    desktop.key("alt+c")
    desktop.type(ike.CLIENT_ID)
    desktop.key("alt+s", "alt+e")
    desktop.type(ike.PSK)
    desktop.key("Return")
    desktop.wait_gone(SHEET)
    desktop.wait_window(TITLE)
    connect_with_login(console, gateway, shots=True)
    desktop.shot("own-line-connected")
    log = lambda: log_text(console.install)[-3000:] + client.logs() + gateway.output()  # noqa: E731
    assert config.PASSWORD not in log_text(console.install)
    desktop.key("alt+s", "Home", "alt+c")
    assert wait_until(lambda: f"Disconnected from security gateway {GATEWAY_ADDRESS}." in log_text(console.install),
                      timeout=60), log()
    desktop.wait_window(TITLE)
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()


def test_a_bundle_is_imported_at_logon_and_a_damaged_one_loses_nothing(scripted):
    client, console = scripted
    desktop, gateway = console.desktop, client.lab.scripted
    bundle_password = "lab bundle 9"
    maker = pathlib.Path(__file__).resolve().parents[2] / "build" / "tests" / "lab" / "bundlemaker" / "lab_bundle"
    if not maker.exists():
        pytest.skip("lab_bundle is not built")
    subprocess.run([str(maker), str(console.install / "office.rm7"), bundle_password, GATEWAY_ADDRESS,
                    GATEWAY_ADDRESS, "KEY", ike.CLIENT_ID, ike.PSK], check=True, timeout=30)
    started = console.start()
    seen: set[str] = set()
    console.log_on()
    desktop.wait_window(NEW_USER)
    desktop.type(PASSWORD)
    desktop.key("Return")
    next_window(desktop, TITLE, seen)  # load the bundle?
    desktop.shot("bundle-question")
    desktop.key("alt+y")
    next_window(desktop, TITLE, seen)  # the configured first password does not open it
    desktop.shot("bundle-password")
    desktop.type(bundle_password)
    desktop.key("Return")
    next_window(desktop, TITLE, seen)
    assert wait_until(lambda: (console.install / "oldpolicies" / "office.rm7").exists(), timeout=30)
    assert not (console.install / "office.rm7").exists()
    desktop.shot("bundle-imported")
    desktop.key("alt+l")
    assert started.wait(timeout=60) == 0, started.stdout.read()

    # A damaged bundle: its message, the file stays as it was, and the imported gateway still connects.
    damaged = console.install / "damaged.rm7"
    damaged.write_bytes(b"\x00" * 48 + b"not a bundle")
    shutil.chown(damaged, user=ACCOUNT, group=GROUP)
    again = console.start()
    seen = set()
    console.log_on()
    next_window(desktop, TITLE, seen)
    desktop.key("alt+y")
    next_window(desktop, TITLE, seen)  # no password opens it: the user gives up
    desktop.key("Escape")
    next_window(desktop, TITLE, seen)  # "Error Loading remote policy damaged.rm7..."
    desktop.shot("bundle-damaged")
    desktop.key("Return")
    next_window(desktop, TITLE, seen)
    assert damaged.read_bytes() == b"\x00" * 48 + b"not a bundle"
    connect_with_login(console, gateway)
    desktop.key("alt+s", "Home", "alt+c")
    assert wait_until(lambda: f"Disconnected from security gateway {GATEWAY_ADDRESS}." in log_text(console.install),
                      timeout=60)
    desktop.key("alt+l")
    assert again.wait(timeout=60) == 0, again.stdout.read()
