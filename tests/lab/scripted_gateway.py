"""The scripted gateway for whole-system tests: a namespace of its own on the lab's bridge, where
the `scriptgw` program plays the maker's gateway on 192.0.2.1 as a script says, and, when asked,
a protected host behind it and our own data path (plmxvpn and tunmgrd) to carry its tunnels.

    with netlab.Lab(gateway=False) as lab:
        gw = ScriptedGateway(lab, stage, "psk secret\\nxauth accept\\n")
        gw.start()
        ... drive the client in lab.client ...
        assert gw.wait_for("XAUTH acked")
"""
from __future__ import annotations

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile

import netlab
from netlab import CLIENT_ADDRESS, GATEWAY_ADDRESS, PROTECTED_HOST, wait_until

INNER_ADDRESS = "198.51.100.254"  # the gateway's own address on the protected network
UDP_ECHO_PORT = 5002


GATEWAY_PASSWORD, CLIENT_PASSWORD = "gateway", "profile"


def make_profiles(directory: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """A CA and the PKCS#12 profiles (key, certificate, CA) of the gateway and of the client; the
    kit logs in with a profile even where the exchange uses a pre-shared key."""
    def openssl(*argv: str) -> None:
        netlab.run("openssl", *argv, cwd=directory)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/C=US/O=Lab/CN=Lab CA")
    for name, password in (("gateway", GATEWAY_PASSWORD), ("client", CLIENT_PASSWORD)):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/C=US/O=Lab/CN={name}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.pem", "-days", "2")
        openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", "-certfile", "ca.pem",
                "-passout", f"pass:{password}", "-out", f"{name}.p12")
    return directory / "gateway.p12", directory / "client.p12"


def program(stage: pathlib.Path) -> pathlib.Path:
    return stage.parent / "tests" / "lab" / "scriptgw" / "scriptgw"


class DataPath:
    """plmxvpn, then logkeeper and tunmgrd under corvexsvc, over a private install directory in one
    namespace, for tunnels that a scriptgw process hands to it as the key-exchange daemon."""

    def __init__(self, lab: netlab.Lab, namespace: netlab.Namespace, stage: pathlib.Path, name: str,
                 open_ports: tuple[str, ...] = ()):
        self.lab, self.namespace, self.name, self.open_ports = lab, namespace, name, open_ports
        self.install = lab.root / f"install-{name}"
        shutil.copytree(stage, self.install, symlinks=True)
        (self.install / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        (self.install / "startgw.cmd").write_text("@start /b logkeeper -mgtd\n@start /b tunmgrd -mgtd\n")
        self.notify_dir = pathlib.Path(tempfile.mkdtemp(prefix="kvnotify-"))
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(self.notify_dir / "notify"))
        self.notify.settimeout(30)
        self.driver = None

    def env(self, notify: bool = False) -> dict:
        env = {**os.environ, "VURIROZOD": str(self.install)}
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env["NOTIFY_SOCKET"] = str(self.notify_dir / "notify")
        return env

    def start(self) -> None:
        self.driver = self.lab.start(self.namespace, str(self.install / "plmxvpn"), env=self.env(True),
                                     log=f"plmxvpn-{self.name}.log")
        message = b""
        while b"READY=1" not in message:
            message = self.notify.recv(4096)
        if self.open_ports:
            # The driver's host firewall refuses what nobody here asked for: a gateway must take
            # its peers' IKE and encapsulated traffic unasked.
            (self.install / "portcontrol.cf").write_text("".join(f"enable {port}\n" for port in self.open_ports))
            loaded = self.namespace.run(str(self.install / "vpn"), "portcontrol_load", env=self.env(), check=False)
            assert loaded.returncode == 0, loaded.stdout + loaded.stderr
        self.lab.start(self.namespace, str(self.install / "corvexsvc"), "-d", env=self.env(),
                       log=f"corvexsvc-{self.name}.log")
        # tunmgrd listens once it is up; the tunnels' sender connects to it.
        assert wait_until(lambda: self.namespace.run("ss", "-ltnp", check=False).stdout.count("tunmgrd") > 0,
                          timeout=30), self.logs()

    def logs(self) -> str:
        text = ""
        for path in sorted(self.lab.root.glob(f"*-{self.name}.log")) + sorted(self.install.glob("**/*.txt")):
            text += f"--- {path.name}\n" + path.read_text(errors="replace")[-3000:]
        return text

    def close(self) -> None:
        if self.driver is not None and self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            self.driver.wait(timeout=30)
        self.notify.close()
        shutil.rmtree(self.notify_dir, ignore_errors=True)


class ScriptedGateway:
    """scriptgw in a gateway namespace cabled to the lab's bridge as 192.0.2.1; with
    `protected_host`, a host 198.51.100.1 behind it that the gateway forwards to."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path, script: str, protected_host: bool = False):
        self.lab, self.stage = lab, stage
        self.namespace = netlab.Namespace(lab.prefix + "g")
        self.host = netlab.Namespace(lab.prefix + "h") if protected_host else None
        self.directory = lab.root / "scriptgw"
        self.directory.mkdir()
        (self.directory / "script").write_text(script)
        self.log = lab.root / "scriptgw.log"
        self.process = None
        self.datapath: DataPath | None = None
        self._wire()

    def _wire(self) -> None:
        netlab.run("ip", "netns", "add", self.namespace.name)
        netlab.run("ip", "link", "add", "eth0", "netns", self.namespace.name, "type", "veth",
                   "peer", "name", "gw0", "netns", self.lab.wire.name)
        self.lab.wire.ip("link", "set", "gw0", "master", "br0")
        self.lab.wire.ip("link", "set", "gw0", "up")
        self.namespace.ip("addr", "add", GATEWAY_ADDRESS + "/24", "dev", "eth0")
        for device in ("eth0", "lo"):
            self.namespace.ip("link", "set", device, "up")
        self.lab.client.ip("route", "replace", "default", "via", GATEWAY_ADDRESS, check=False)
        if self.host:
            netlab.run("ip", "netns", "add", self.host.name)
            netlab.run("ip", "link", "add", "in0", "netns", self.namespace.name, "type", "veth",
                       "peer", "name", "eth0", "netns", self.host.name)
            self.namespace.ip("addr", "add", INNER_ADDRESS + "/24", "dev", "in0")
            self.namespace.ip("link", "set", "in0", "up")
            self.namespace.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
            self.host.ip("addr", "add", PROTECTED_HOST + "/24", "dev", "eth0")
            for device in ("eth0", "lo"):
                self.host.ip("link", "set", device, "up")
            self.host.ip("route", "add", "default", "via", INNER_ADDRESS)

    def start_udp_echo(self) -> None:
        """A UDP echo on the protected host: the client's datagrams come back to it, through the
        tunnel both ways."""
        assert self.host is not None
        code = ("import socket\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                f"s.bind(('{PROTECTED_HOST}', {UDP_ECHO_PORT}))\n"
                "while True:\n"
                "    data, peer = s.recvfrom(65536)\n"
                "    s.sendto(data, peer)\n")
        self.lab.start(self.host, "python3", "-c", code, log="udp-echo.log")

    def start(self, datapath: bool = False) -> None:
        env = {**os.environ}
        if datapath:
            self.datapath = DataPath(self.lab, self.namespace, self.stage, "gateway",
                                     open_ports=("udp 500", "udp 786"))
            self.datapath.start()
            env = self.datapath.env()
        out = open(self.log, "ab")
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace.name, str(program(self.stage)),
                                         "gateway", str(self.directory / "script")],
                                        cwd=self.directory, env=env, stdout=out, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        assert self.wait_for("READY"), self.output()

    def output(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def lines(self, prefix: str) -> list[str]:
        return [line for line in self.output().splitlines() if line.startswith(prefix)]

    def wait_for(self, prefix: str, timeout: float = 20) -> str | None:
        found = wait_until(lambda: self.lines(prefix), timeout=timeout)
        return found[0] if found else None

    def close(self) -> None:
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        if self.datapath:
            self.datapath.close()
        for namespace in (self.namespace, self.host):
            if namespace:
                netlab.run("ip", "netns", "del", namespace.name, check=False)

    def __enter__(self) -> "ScriptedGateway":
        return self

    def __exit__(self, *_exc) -> None:
        self.close()


def run_client(lab: netlab.Lab, stage: pathlib.Path, *argv: str, cwd: pathlib.Path,
               env: dict | None = None, timeout: float = 120) -> subprocess.CompletedProcess:
    """The kit as initiator in the client namespace, against the scripted gateway."""
    return lab.client.run(str(program(stage)), "client", "--address", CLIENT_ADDRESS, "--gateway", GATEWAY_ADDRESS,
                          *argv, check=False, timeout=timeout, cwd=cwd, env=env)
