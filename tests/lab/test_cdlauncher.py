"""The CD launcher as a user meets it: a CD tree built from dist/cd with the launcher in start/,
shown on an Xvfb display and driven by real clicks and keys. Opening and browsing go to a
recording xdg-open; the setup program is a stand-in that records its start and runs until told
to end. A key without its button does nothing; a broken autorun.inf gives its message; a second
launcher hands over to the first. Screenshots land in build/screenshots/lab/ for the eye."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest

from desktop import Desktop
from netlab import wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHOTS = ROOT / "build" / "screenshots" / "lab"
TITLE = "Welcome to Korvell Client VPN"
ERROR = "Korvell Client VPN Error"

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


class Cd:
    """A CD tree in a temporary folder with its launcher, recording stand-ins and a display."""

    def __init__(self, tmp: pathlib.Path, stage: pathlib.Path, desktop: Desktop, autorun: str | None = None):
        self.tmp, self.desktop = tmp, desktop
        self.root = tmp / "cd"
        shutil.copytree(ROOT / "dist" / "cd", self.root)
        if autorun is not None:
            (self.root / "autorun.inf").write_text(autorun)
        (self.root / "start").mkdir()
        shutil.copy2(stage / "cdlauncher", self.root / "start" / "cdlauncher")
        self.setup_log, self.release, self.open_log = tmp / "setup.log", tmp / "release", tmp / "open.log"
        (self.root / "setup" / "setup").write_text(SETUP.format(log=self.setup_log, release=self.release))
        bin_dir = tmp / "bin"
        bin_dir.mkdir()
        (bin_dir / "xdg-open").write_text(OPENER.format(log=self.open_log))
        for script in (self.root / "setup" / "setup", bin_dir / "xdg-open"):
            script.chmod(0o755)
        self.env = {**desktop.env(), "PATH": f"{bin_dir}:{os.environ['PATH']}", "QT_QPA_PLATFORM": "xcb",
                    "XDG_RUNTIME_DIR": str(tmp)}
        self.processes: list[subprocess.Popen] = []

    def start(self) -> subprocess.Popen:
        process = subprocess.Popen([str(self.root / "start" / "cdlauncher")], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True)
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

    def click(self, window: str, button: int, count: int) -> None:
        """Clicks the middle of a button of a column of `count` buttons."""
        first, step = {2: (114, 32), 3: (154, 60), 4: (138, 50), 5: (129, 42)}[count]
        self.desktop.xdotool("mousemove", "--window", window, str(33 + 214), str(first + button * step + 11))
        self.desktop.xdotool("click", "1")


@pytest.fixture
def desktop():
    with Desktop(SHOTS) as display:
        yield display


@pytest.fixture
def make_cd(tmp_path, stage, desktop):
    made: list[Cd] = []

    def make(autorun: str | None = None) -> Cd:
        cd = Cd(tmp_path / str(len(made)), stage, desktop, autorun)
        made.append(cd)
        return cd

    yield make
    for cd in made:
        cd.stop()


def test_installs_reads_and_browses_from_the_shipped_autorun(make_cd, desktop):
    cd = make_cd()
    cd.start()
    window = desktop.wait_window(TITLE)
    desktop.xdotool("mousemove", "--window", window, "247", "149")  # onto the first button: its hover look
    shot = desktop.shot("cdlauncher")
    assert shot.stat().st_size > 0

    cd.click(window, 0, 4)  # Install: the setup program beside its .ini starts once
    assert wait_until(lambda: cd.lines(cd.setup_log) == ["started"], timeout=20)
    desktop.focus(window)
    desktop.key("alt+i")  # while it runs, the entry does nothing
    cd.click(window, 0, 4)
    cd.release.touch()
    assert wait_until(lambda: not cd.release.exists(), timeout=20)
    desktop.focus(window)
    desktop.key("alt+i")
    assert wait_until(lambda: cd.lines(cd.setup_log) == ["started", "started"], timeout=20)
    cd.release.touch()

    desktop.focus(window)
    desktop.key("alt+b")  # the second button: the release notes, opened from the CD's root
    assert wait_until(lambda: cd.lines(cd.open_log) == [str(cd.root / "readme.txt")], timeout=20)
    cd.click(window, 2, 4)  # Browse opens the mount point that holds the CD
    assert wait_until(lambda: cd.lines(cd.open_log)[1:] == [str(mount_point(cd.root))], timeout=20)

    desktop.focus(window)
    second = cd.start()  # a second launcher hands over to the first and ends
    assert second.wait(timeout=30) == 0
    assert len(desktop.windows(TITLE)) == 1

    cd.click(window, 3, 4)  # Exit
    assert cd.processes[0].wait(timeout=30) == 0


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
