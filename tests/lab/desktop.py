"""A desktop for the console's whole-system tests: an Xvfb display without a window manager (so
without a tray: the console opens its logon at once), real keys and clicks through xdotool,
windows found by their titles, and screenshots of the whole screen."""
from __future__ import annotations

import fcntl
import os
import pathlib
import shutil
import subprocess

from netlab import wait_until

# Xvfb servers of tests running at once start one after the other: a server that starts while
# another one binds the same display number can unlink that one's socket in /tmp/.X11-unix, which
# is the only way to it from a network namespace (the abstract socket stays behind in ours), so a
# console started later there finds no display.
STARTING = pathlib.Path("/tmp/korvell-lab-xvfb.lock")


class Desktop:
    def __init__(self, shots: pathlib.Path):
        self.shots = shots
        shots.mkdir(parents=True, exist_ok=True)
        self.display = None
        self.server = None

    def __enter__(self) -> "Desktop":
        for tool in ("Xvfb", "xdotool", "import"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is missing: scripts/install-deps installs it")
        # The server picks a free display itself and writes its number to the pipe, so that two
        # tests starting at once never share one (a number chosen here by looking could be).
        with open(STARTING, "a") as starting:
            fcntl.flock(starting, fcntl.LOCK_EX)
            read_end, write_end = os.pipe()
            # -ac: the console runs as another account; the display holds nothing but the test.
            # -noreset: by default the server resets when its last client goes (a console that
            # ends, or one of the probes here), and a console that connects meanwhile is refused.
            self.server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                                            "-ac", "-noreset", "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, start_new_session=True, pass_fds=(write_end,))
            os.close(write_end)
            with os.fdopen(read_end) as numbers:
                number = numbers.readline().strip()
            assert number.isdigit(), "Xvfb gave no display number"
            self.display = f":{number}"
            # The socket appears before the server takes clients: wait for an answer.
            assert wait_until(lambda: self.xdotool("getdisplaygeometry", check=False).strip() != "", timeout=20)
        assert pathlib.Path(f"/tmp/.X11-unix/X{number}").is_socket(), f"display {self.display} has no socket file"
        return self

    def __exit__(self, *_exc) -> None:
        if self.server is not None:
            self.server.terminate()
            self.server.wait(timeout=10)

    def env(self) -> dict:
        return {**os.environ, "DISPLAY": self.display}

    def xdotool(self, *argv: str, check: bool = True, timeout: float = 30) -> str:
        result = subprocess.run(["xdotool", *argv], env=self.env(), capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(argv)}: {result.stderr}")
        return result.stdout

    def windows(self, title: str) -> list[str]:
        """Visible windows whose title is exactly `title`, newest last."""
        out = self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False)
        return out.split()

    def wait_window(self, title: str, timeout: float = 60, count: int = 1) -> str:
        assert wait_until(lambda: len(self.windows(title)) >= count, timeout=timeout, step=0.2), \
            f"no window {title!r}\n" + self.titles()
        window = self.windows(title)[-1]
        self.focus(window)
        return window

    def wait_gone(self, title: str, timeout: float = 60) -> None:
        assert wait_until(lambda: not self.windows(title), timeout=timeout, step=0.2), f"{title!r} stays"

    def state(self) -> str:
        """Whether the server still runs and its socket file is there, for a failure's message."""
        running = self.server is not None and self.server.poll() is None
        socket = pathlib.Path(f"/tmp/.X11-unix/X{self.display[1:]}").is_socket() if self.display else False
        return f"display {self.display}: server {'runs' if running else 'ended'}, socket file {socket}"

    def titles(self) -> str:
        ids = self.xdotool("search", "--onlyvisible", "--name", ".", check=False).split()
        return "\n".join(self.xdotool("getwindowname", w, check=False).strip() for w in ids)

    def visible(self, window: str) -> bool:
        return window in self.xdotool("search", "--onlyvisible", "--name", ".", check=False).split()

    def focus(self, window: str) -> None:
        # No window manager: the input focus is given by hand, and the pointer rests on it. The
        # console may activate a window of its own meanwhile (one it has just shown, or a dialog's
        # parent as the dialog goes), so the focus is asked again until it holds.
        self.xdotool("windowraise", window, check=False)
        self.xdotool("mousemove", "--window", window, "5", "5", check=False)
        self.xdotool("windowfocus", window, check=False)

        def holds() -> bool:
            if self.xdotool("getwindowfocus", check=False).strip() == window:
                return True
            self.xdotool("windowfocus", window, check=False)
            return False

        if not wait_until(holds, timeout=10, step=0.2):
            holder = self.xdotool("getwindowfocus", check=False).strip()
            name = self.xdotool("getwindowname", holder, check=False).strip() if holder else ""
            state = "is still shown" if self.visible(window) else "has gone"
            raise AssertionError(f"window {window} takes no focus: it {state}, and {holder} ({name!r}) "
                                 "has it\n" + self.titles())

    def press_in(self, window: str, *keys: str, timeout: float = 60) -> None:
        """Presses `keys` in `window`, which they close, and waits until it has gone: a window of
        the same title waited for next is then another one."""
        self.key(*keys)
        assert wait_until(lambda: not self.visible(window), timeout=timeout, step=0.2), \
            f"window {window} stays after {' '.join(keys)}\n" + self.titles()

    def type(self, text: str) -> None:
        self.xdotool("type", "--delay", "30", text)

    def key(self, *keys: str) -> None:
        self.xdotool("key", "--delay", "60", *keys)

    def shot(self, name: str) -> pathlib.Path:
        path = self.shots / f"{name}.png"
        subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True, timeout=30,
                       capture_output=True)
        return path
