"""The installation CD as a user meets it: a tree laid out by scripts/cd from the stage and a
package made from it, the launcher started from its start/ folder on an Xvfb display and driven by
real clicks and keys. Install runs the CD's own set-up on the CD's package, with apt-get told to
only simulate (APT_CONFIG), so nothing is installed here; opening and browsing go to a recording
xdg-open. Where a set-up must keep running, a stand-in takes its place. An ordinary account gets
the privileges message; a key without its button does nothing; a broken autorun.inf gives its
message; a second launcher hands over to the first. Screenshots land in build/screenshots/lab/
for the eye."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from desktop import Desktop
from netlab import run, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHOTS = ROOT / "build" / "screenshots" / "lab"
TITLE = "Welcome to Korvell Client VPN"
ERROR = "Korvell Client VPN Error"
ACCOUNT = "nobody"

# apt-get's own dry run: it resolves the package and prints what it would do.
SIMULATE = 'APT::Get::Simulate "true";\nDebug::NoLocking "true";\n'
SETUP = """#!/bin/sh
echo started >> "{log}"
while [ ! -e "{release}" ]; do sleep 0.05; done
rm -f "{release}"
"""
OPENER = """#!/bin/sh
echo "$1" >> "{log}"
case "$1" in *noviewer*) exit 3 ;; esac
exit 0
"""


def mount_point(path: pathlib.Path) -> pathlib.Path:
    path = path.resolve()
    while not os.path.ismount(path):
        path = path.parent
    return path


def package_status() -> str:
    return run("dpkg-query", "-W", "-f", "${Status} ${Version}", "korvell-vpn", check=False).stdout


class Cd:
    """A CD tree laid out by scripts/cd in a folder of its own, with a recording xdg-open first on
    PATH, apt-get set to simulate, and the launcher's account and display."""

    def __init__(self, base: pathlib.Path, stage: pathlib.Path, package: pathlib.Path, desktop: Desktop,
                 autorun: str | None, account: str | None):
        self.desktop = desktop
        self.root = base / "cd"
        run(str(ROOT / "scripts" / "cd"), str(stage), str(self.root), str(package), timeout=120)
        if autorun is not None:
            (self.root / "autorun.inf").write_text(autorun)
        logs = base / "logs"  # written by the launcher's account too
        logs.mkdir(mode=0o777)
        logs.chmod(0o777)
        self.setup_log, self.release, self.open_log = logs / "setup.log", logs / "release", logs / "open.log"
        self.output = base / "launcher.out"
        bin_dir = base / "bin"
        bin_dir.mkdir()
        (bin_dir / "xdg-open").write_text(OPENER.format(log=self.open_log))
        (bin_dir / "xdg-open").chmod(0o755)
        (base / "apt.conf").write_text(SIMULATE)
        home = base / "home"  # HOME and the runtime folder, the account's own
        home.mkdir(mode=0o700)
        self.prefix: list[str] = []
        if account is not None:
            shutil.chown(home, user=account)
            self.prefix = ["setpriv", f"--reuid={account}", "--regid=nogroup", "--clear-groups"]
        self.env = {**desktop.env(), "PATH": f"{bin_dir}:{os.environ['PATH']}", "QT_QPA_PLATFORM": "xcb",
                    "HOME": str(home), "XDG_RUNTIME_DIR": str(home), "APT_CONFIG": str(base / "apt.conf")}
        self.processes: list[subprocess.Popen] = []

    def hold_setup(self) -> None:
        """A set-up that notes its start and runs until released, in place of the CD's."""
        setup = self.root / "setup" / "setup"
        setup.write_text(SETUP.format(log=self.setup_log, release=self.release))
        setup.chmod(0o755)

    def start(self) -> subprocess.Popen:
        with open(self.output, "ab") as out:
            process = subprocess.Popen([*self.prefix, str(self.root / "start" / "cdlauncher")], env=self.env,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(process)
        return process

    def stop(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)
        self.release.touch()

    def lines(self, path: pathlib.Path) -> list[str]:
        return path.read_text().splitlines() if path.exists() else []

    def said(self) -> str:
        return self.output.read_text(errors="replace") if self.output.exists() else ""

    def click(self, window: str, button: int, count: int) -> None:
        """Clicks the middle of a button of a column of `count` buttons."""
        first, step = {2: (114, 32), 3: (154, 60), 4: (138, 50), 5: (129, 42)}[count]
        self.desktop.xdotool("mousemove", "--window", window, str(33 + 214), str(first + button * step + 11))
        self.desktop.xdotool("click", "1")

    def press_until(self, window: str, key: str, happened, timeout: float = 60) -> bool:
        """Presses a key until what it runs has happened: an entry pressed while the last one's
        program is still ending, or in the second after an open, is ignored."""
        def press():
            self.desktop.focus(window)
            self.desktop.key(key)
            return wait_until(happened, timeout=2)
        return wait_until(press, timeout=timeout, step=0)


@pytest.fixture(scope="module")
def package(stage, tmp_path_factory) -> pathlib.Path:
    out = run(str(ROOT / "scripts" / "package"), str(stage), str(tmp_path_factory.mktemp("package")), timeout=300)
    return pathlib.Path(out.stdout.split()[-1])


@pytest.fixture
def desktop():
    with Desktop(SHOTS) as display:
        yield display


@pytest.fixture
def make_cd(stage, package, desktop):
    made: list[Cd] = []
    # Outside pytest's own folder, which only root may enter: the launcher may run as another account.
    with tempfile.TemporaryDirectory(prefix="cdlauncher-") as folder:
        os.chmod(folder, 0o755)

        def make(autorun: str | None = None, account: str | None = None) -> Cd:
            base = pathlib.Path(folder) / str(len(made))
            base.mkdir(mode=0o755)
            cd = Cd(base, stage, package, desktop, autorun, account)
            made.append(cd)
            return cd

        yield make
        for cd in made:
            cd.stop()


def test_the_laid_out_cd_runs_its_setup_on_its_package_reads_and_browses(make_cd, desktop, package):
    before = package_status()
    cd = make_cd()
    cd.start()
    window = desktop.wait_window(TITLE)
    desktop.xdotool("mousemove", "--window", window, "247", "149")  # onto the first button: its hover look
    assert desktop.shot("cdlauncher").stat().st_size > 0

    cd.click(window, 0, 4)  # Install: setup/setup, beside its .ini, hands packages/ to apt-get
    assert wait_until(lambda: "Conf korvell-vpn " in cd.said(), timeout=60), cd.said()
    assert f"Inst korvell-vpn ({package.name.split('_')[1]} " in cd.said()
    assert package_status() == before

    # The second button: the release notes, opened from the CD's root.
    assert cd.press_until(window, "alt+b", lambda: cd.lines(cd.open_log) == [str(cd.root / "readme.txt")])
    cd.click(window, 2, 4)  # Browse opens the mount point that holds the CD
    assert wait_until(lambda: cd.lines(cd.open_log)[1:] == [str(mount_point(cd.root))], timeout=20)

    desktop.focus(window)
    second = cd.start()  # a second launcher hands over to the first and ends
    assert second.wait(timeout=30) == 0
    assert len(desktop.windows(TITLE)) == 1

    cd.click(window, 3, 4)  # Exit
    assert cd.processes[0].wait(timeout=30) == 0


def test_an_entry_is_ignored_while_its_setup_runs(make_cd, desktop):
    cd = make_cd()
    cd.hold_setup()
    cd.start()
    window = desktop.wait_window(TITLE)
    cd.click(window, 0, 4)
    assert wait_until(lambda: cd.lines(cd.setup_log) == ["started"], timeout=20)
    desktop.focus(window)
    desktop.key("alt+i")  # while it runs, the entry does nothing
    cd.click(window, 0, 4)
    cd.release.touch()
    assert wait_until(lambda: not cd.release.exists(), timeout=20)
    assert cd.lines(cd.setup_log) == ["started"]
    assert cd.press_until(window, "alt+i", lambda: cd.lines(cd.setup_log) == ["started", "started"])


def test_an_ordinary_account_gets_the_privileges_message_and_nothing_starts(make_cd, desktop):
    cd = make_cd(account=ACCOUNT)
    cd.hold_setup()
    launcher = cd.start()
    window = desktop.wait_window(TITLE)
    cd.click(window, 0, 4)
    desktop.wait_window(ERROR)
    desktop.shot("cdlauncher-no-privileges")
    desktop.key("Return")
    desktop.wait_gone(ERROR)
    desktop.focus(window)
    desktop.key("alt+b")  # the release notes: the same message
    desktop.wait_window(ERROR)
    desktop.key("Return")
    desktop.wait_gone(ERROR)
    assert cd.lines(cd.setup_log) == [] and cd.lines(cd.open_log) == []
    cd.click(window, 3, 4)  # Exit
    assert launcher.wait(timeout=30) == 0


def test_a_key_without_its_button_does_nothing(make_cd, desktop):
    cd = make_cd("[cdstart]\r\nTITLE=Korvell Client VPN\r\n")
    launcher = cd.start()
    window = desktop.wait_window(TITLE)
    desktop.key("alt+x")  # only Browse and Exit: there is no third button
    desktop.key("alt+i")  # the first button is Browse
    assert wait_until(lambda: cd.lines(cd.open_log) == [str(mount_point(cd.root))], timeout=20)
    assert launcher.poll() is None and desktop.windows(TITLE) == [window]
    desktop.focus(window)
    desktop.key("alt+b")  # the second is Exit
    assert launcher.wait(timeout=30) == 0


def test_a_document_without_a_viewer_gives_its_message(make_cd, desktop):
    cd = make_cd("[cdstart]\r\nTITLE=Korvell Client VPN\r\nHOTKEYTITLE1=Guide,noviewer.txt,noviewer.pdf\r\n")
    cd.start()
    window = desktop.wait_window(TITLE)
    cd.click(window, 0, 3)
    desktop.wait_window(ERROR)
    assert cd.lines(cd.open_log) == [str(mount_point(cd.root) / "noviewer.txt"), str(mount_point(cd.root) / "noviewer.pdf")]
    desktop.shot("cdlauncher-no-viewer")
    desktop.key("Return")
    desktop.wait_gone(ERROR)


def test_an_unreadable_autorun_gives_its_message_and_the_launcher_still_opens(make_cd, desktop):
    cd = make_cd()
    (cd.root / "autorun.inf").unlink()
    (cd.root / "autorun.inf").mkdir()
    launcher = cd.start()
    desktop.wait_window(" Error")
    desktop.key("Return")
    window = desktop.wait_window("Welcome to ")
    desktop.key("alt+b")  # Exit of the two fixed buttons
    assert launcher.wait(timeout=30) == 0
    assert window
