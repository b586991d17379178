"""Test hosts for whole-system tests: network namespaces, the emulated gateway, an install dir.

Each Lab has a prefix of its own, so that several run side by side. The wiring is the one the
client expects: a client namespace whose eth0 is 192.0.2.2/24, a veth to a second namespace that
holds a bridge, and on that bridge the emulated gateway's cable gw0 (192.0.2.1, protecting
198.51.100.0/24). Everything it makes it removes again, also after a failed test.
"""
from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
GATEWAY = HERE / "gateway"
CLIENT_ADDRESS = "192.0.2.2"
GATEWAY_ADDRESS = "192.0.2.1"
PROTECTED_HOST = "198.51.100.1"
PROTECTED_NET = "198.51.100.0/24"


def run(*argv: str, check: bool = True, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(argv, check=check, timeout=timeout, capture_output=True, text=True, **kwargs)


def listens(run_in, port: int) -> bool:
    """Whether a TCP socket listens on `port`, as `ss` sees it through `run_in` (a namespace's run)."""
    return f":{port} " in run_in("ss", "-ltnH", check=False).stdout


class Namespace:
    def __init__(self, name: str):
        self.name = name

    def run(self, *argv: str, **kwargs) -> subprocess.CompletedProcess:
        return run("ip", "netns", "exec", self.name, *argv, **kwargs)

    def start(self, *argv: str, env: dict | None = None, log: pathlib.Path | None = None) -> subprocess.Popen:
        out = open(log, "ab") if log else subprocess.DEVNULL
        return subprocess.Popen(["ip", "netns", "exec", self.name, *argv], env=env, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)

    def ip(self, *argv: str, **kwargs) -> subprocess.CompletedProcess:
        return run("ip", "-n", self.name, *argv, **kwargs)

    def listening(self, port: int) -> bool:
        return listens(self.run, port)


class Gateway:
    """The emulated gateway; `run` executes a shell command inside it."""

    def __init__(self, namespace: Namespace, directory: pathlib.Path, swanctl: str | None):
        self.namespace, self.directory = namespace, directory
        directory.mkdir(parents=True, exist_ok=True)
        if swanctl is not None:
            (directory / "swanctl.conf").write_text(swanctl)

    def start(self) -> None:
        run("bash", str(GATEWAY), "start", self.namespace.name, str(self.directory), timeout=180)

    def run(self, command: str, check: bool = True) -> str:
        result = run("bash", str(GATEWAY), "run", str(self.directory), command, check=False, timeout=180)
        if check and result.returncode != 0:
            raise RuntimeError(f"gateway: {command}: {result.stdout}{result.stderr}")
        return result.stdout

    def stop(self) -> None:
        pid_file = self.directory / ".pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass


class Lab:
    def __init__(self, swanctl: str | None = None, gateway: bool = True):
        self.prefix = "kv" + uuid.uuid4().hex[:6]
        self.root = pathlib.Path(tempfile.mkdtemp(prefix=self.prefix + "-"))
        self.client = Namespace(self.prefix + "c")
        self.wire = Namespace(self.prefix + "w")
        self.gateway = Gateway(self.wire, self.root / "gateway", swanctl) if gateway else None
        self.processes: list[subprocess.Popen] = []
        self.extra: list[Namespace] = []

    def __enter__(self) -> "Lab":
        try:
            self._wire_up()
            if self.gateway:
                self.gateway.start()
                self.wire.ip("link", "set", "gw0", "master", "br0")
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_exc) -> None:
        self.close()

    def _wire_up(self) -> None:
        run("ip", "netns", "add", self.client.name)
        run("ip", "netns", "add", self.wire.name)
        run("ip", "link", "add", "eth0", "netns", self.client.name, "type", "veth",
            "peer", "name", "cl0", "netns", self.wire.name)
        self.wire.ip("link", "add", "br0", "type", "bridge")
        self.wire.ip("link", "set", "cl0", "master", "br0")
        for device in ("cl0", "br0", "lo"):
            self.wire.ip("link", "set", device, "up")
        self.client.ip("addr", "add", CLIENT_ADDRESS + "/24", "dev", "eth0")
        for device in ("eth0", "lo"):
            self.client.ip("link", "set", device, "up")

    def add_host(self, suffix: str, address: str) -> Namespace:
        """A further namespace on the bridge, its eth0 at address/24."""
        host = Namespace(self.prefix + suffix)
        self.extra.append(host)
        run("ip", "netns", "add", host.name)
        run("ip", "link", "add", "eth0", "netns", host.name, "type", "veth",
            "peer", "name", "h" + suffix, "netns", self.wire.name)
        self.wire.ip("link", "set", "h" + suffix, "master", "br0")
        self.wire.ip("link", "set", "h" + suffix, "up")
        host.ip("addr", "add", address + "/24", "dev", "eth0")
        for device in ("eth0", "lo"):
            host.ip("link", "set", device, "up")
        return host

    def install_dir(self, stage: pathlib.Path, name: str = "install") -> pathlib.Path:
        """A private copy of the stage directory, for VURIROZOD, with its own resolver file."""
        target = self.root / name
        shutil.copytree(stage, target, symlinks=True)
        (target / "resolv.conf").write_text("nameserver 192.0.2.1\n")
        return target

    def start(self, namespace: Namespace, *argv: str, env: dict | None = None, log: str | None = None):
        process = namespace.start(*argv, env=env, log=self.root / log if log else None)
        self.processes.append(process)
        return process

    def close(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        if self.gateway:
            self.gateway.stop()
        for namespace in (self.client, self.wire, *self.extra):
            run("ip", "netns", "del", namespace.name, check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def wait_until(predicate, timeout: float = 10.0, step: float = 0.05):
    """Polls a condition; the condition, not the wait, decides the test."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
