"""One installation of the client in a namespace of a Lab: plmxvpn, then the service over a start list.

Each has its own install directory (VURIROZOD), so that several run side by side, and waits for the
driver's readiness before the service starts.
"""
from __future__ import annotations

import os
import pathlib
import signal
import socket
import subprocess
import tempfile

import netlab


class Instance:
    # The driver's binding: plmxvpn, or plmxfuse over its hook library.
    driver_program = "plmxvpn"

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path, namespace: netlab.Namespace,
                 programs: list[str], config: str = "", name: str = "install"):
        self.lab, self.stage, self.namespace, self.name = lab, stage, namespace, name
        self.install = lab.install_dir(stage, name)
        with open(self.install / "config.cf", "a") as file:
            file.write(config)
        (self.install / "startgw.cmd").write_text("".join(f"@start /b {p} -mgtd\n" for p in programs))
        self.notify_dir = pathlib.Path(tempfile.mkdtemp(prefix="kvnotify-"))
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(self.notify_dir / "notify"))
        self.notify.settimeout(30)
        self.driver = None
        self.service = None

    def env(self, notify: bool = False) -> dict:
        env = {**os.environ, "VURIROZOD": str(self.install)}
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env["NOTIFY_SOCKET"] = str(self.notify_dir / "notify")
        return env

    def tool(self, *argv: str, timeout: float = 60, check: bool = False) -> subprocess.CompletedProcess:
        """A program of the build's test tools, in this instance's namespace and install directory."""
        return subprocess.run(["ip", "netns", "exec", self.namespace.name, *argv], env=self.env(),
                              capture_output=True, text=True, timeout=timeout, check=check)

    def test_tool(self, name: str) -> str:
        return str(self.stage.parent / "tests" / "lab" / name / f"lab_{name}")

    def seal(self, text: str) -> str:
        """A key text sealed by this installation's key store, as vpn.cf holds it."""
        result = subprocess.run([self.test_tool("keyseal"), text], env=self.env(), capture_output=True,
                                text=True, check=True, timeout=30)
        return result.stdout.strip()

    def start(self) -> None:
        self.driver = self.lab.start(self.namespace, str(self.install / self.driver_program), env=self.env(True),
                                     log=f"{self.name}-{self.driver_program}.log")
        message = b""
        while b"READY=1" not in message:
            message = self.notify.recv(4096)
        self.service = self.lab.start(self.namespace, str(self.install / "corvexsvc"), "-d", env=self.env(),
                                      log=f"{self.name}-corvexsvc.log")

    def logs(self) -> str:
        text = ""
        for name in (f"{self.name}-{self.driver_program}.log", f"{self.name}-corvexsvc.log"):
            path = self.lab.root / name
            if path.exists():
                text += f"--- {name}\n" + path.read_text(errors="replace")[-4000:]
        for path in sorted(self.install.glob("**/*.txt")):
            text += f"--- {path.name}\n" + path.read_text(errors="replace")[-4000:]
        return text

    def log_text(self) -> str:
        """The text log of this installation's log service."""
        return "".join(p.read_text(errors="replace") for p in sorted(self.install.glob("**/logfile.txt")))

    def close(self) -> None:
        if self.driver is not None and self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            self.driver.wait(timeout=30)
        self.notify.close()
        for path in self.notify_dir.iterdir():
            path.unlink()
        self.notify_dir.rmdir()
