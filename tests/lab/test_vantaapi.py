"""The client API library as an ordinary user uses it: the example program, run by an account of the
client's group, defines a gateway, a tunnel and policies against the whole service and the lab
gateway, connects, and disconnects; afterwards the routes and the resolver file are exactly as
before, also for a tunnel to 0.0.0.0/0. With the gateway's IKE daemon configured for the
example's policies, the tunnel is negotiated and carries TCP. Port control reaches the driver and
survives a restart of the service. Against the scripted gateway, which plays the maker's own
gateway, the user answers its login and its pushed DNS servers and tunnel are taken, and Cancel
ends a connect to a gateway that never answers.
"""
from __future__ import annotations

import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

import netlab
import test_ike_config as config
import test_ike_tunnel as ike
from netlab import GATEWAY_ADDRESS, PROTECTED_HOST, wait_until
from scripted_gateway import ScriptedGateway

GROUP = "korvell"
ACCOUNT = "kvlabclient"
LIBRARY_PORT = 1420
SHARED_KEY = ike.PSK
STUB = "lab_stub_daemon"
TCP_PORT = 5003
PROFILE_PASSWORD = "lab profile"
RESOLVER = "# the lab's own\nnameserver 192.0.2.1\n"


def as_account(*argv: str) -> list[str]:
    """A command as the ordinary account of the client's group, as a person runs the console."""
    return ["setpriv", f"--reuid={ACCOUNT}", f"--regid={GROUP}", "--init-groups", *argv]


def ensure_account() -> None:
    """An unprivileged account in the client's group, as the package makes them."""
    if netlab.run("getent", "group", GROUP, check=False).returncode != 0:
        netlab.run("groupadd", "--system", GROUP)
    if netlab.run("id", ACCOUNT, check=False).returncode != 0:
        netlab.run("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "-G", GROUP, ACCOUNT)


class Client:
    """plmxvpn and the whole service over a private install directory that the group may use."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path):
        self.lab, self.stage = lab, stage
        self.install = lab.install_dir(stage)
        self.resolver = self.install / "resolv.conf"
        self.resolver.write_text(RESOLVER)
        # The shipped config.cf already holds mobile.port (LIBRARY_PORT).
        for name in ("config.cf", "machine.cf"):
            with open(self.install / name, "a") as settings:
                settings.write(f"\nvantaroute.resolver_file={self.resolver}\n"
                               f"ikehostd.default_profile_password={PROFILE_PASSWORD}\n")
        self.make_profile()
        (self.install / "startgw.cmd").write_text("@start /b logkeeper -mgtd\n@start /b vantaroute -mgtd\n")
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="kvhome-"))
        self.notify_dir = pathlib.Path(tempfile.mkdtemp(prefix="kvnotify-"))
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(self.notify_dir / "notify"))
        self.notify.settimeout(30)
        self.driver = self.service = None

    def make_profile(self) -> None:
        """The key-exchange daemon's default profile: a key and certificate of its own, though the
        gateway is reached with a shared key."""
        work = self.lab.root / "pki"
        work.mkdir()
        netlab.run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "client.key", "-out",
                   "client.pem", "-days", "2", "-subj", "/C=US/O=Lab/CN=client", cwd=work)
        netlab.run("openssl", "pkcs12", "-export", "-inkey", "client.key", "-in", "client.pem",
                   "-passout", f"pass:{PROFILE_PASSWORD}", "-out", str(self.install / "isakmp.epf"), cwd=work)
        (self.install / "isakmp.ini").write_text("\n")

    def env(self, notify: bool = False) -> dict:
        env = {**os.environ, "VURIROZOD": str(self.install), "HOME": str(self.home)}
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env["NOTIFY_SOCKET"] = str(self.notify_dir / "notify")
        return env

    def share_with_group(self) -> None:
        # The key store (made by a first seal) and the directories the console writes.
        sealer = self.stage.parent / "tests" / "lab" / "keyseal" / "lab_keyseal"
        subprocess.run([str(sealer), "0x00"], env=self.env(), capture_output=True, check=True, timeout=30)
        os.chmod(self.lab.root, 0o711)  # the account passes through to the install directory
        shutil.chown(self.install, group=GROUP)
        os.chmod(self.install, 0o775)
        keystore = self.install / "keystore.cf"
        if keystore.exists():
            shutil.chown(keystore, group=GROUP)
            os.chmod(keystore, 0o640)
        shutil.chown(self.home, user=ACCOUNT, group=GROUP)

    def start(self) -> None:
        self.share_with_group()
        self.driver = self.lab.start(self.lab.client, str(self.install / "plmxvpn"), env=self.env(True),
                                     log="plmxvpn.log")
        message = b""
        while b"READY=1" not in message:
            message = self.notify.recv(4096)
        self.service = self.lab.start(self.lab.client, str(self.install / "corvexsvc"), "-d", env=self.env(),
                                      log="corvexsvc.log")
        assert wait_until(lambda: self.listening(428), timeout=30), self.logs()
        run_dir = self.install / "run"
        shutil.chown(run_dir, group=GROUP)
        os.chmod(run_dir, 0o775)
        # The second list: the tunnel daemons and the key-exchange daemon.
        stub = self.stage.parent / "tests" / "lab" / "stubs" / STUB
        self.lab.client.run(str(stub), "--set", "CorvexDaemonToggleEvent", env=self.env())
        assert wait_until(lambda: self.listening(424) and self.listening(421), timeout=30), self.logs()

    def restart(self) -> None:
        """The service and the daemons it started end (every process of the lab's client
        namespace but the driver), the driver stops, and all start again."""
        pids = netlab.run("ip", "netns", "pids", self.lab.client.name).stdout.split()
        for pid in map(int, pids):
            if pid != self.driver.pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.service.wait(timeout=30)
        os.killpg(self.driver.pid, signal.SIGTERM)
        self.driver.wait(timeout=30)
        assert wait_until(lambda: not self.listening(424) and not self.listening(428), timeout=30), self.logs()
        self.start()

    def set_machine_value(self, path: str, value: str) -> None:
        """Adds a machine registry value while the service runs. The daemons rewrite the file
        (read, then rename a new one over it) under its lock, so the line goes in under that lock
        too: written beside such a rewrite, it would be lost."""
        lock = os.open(self.install / "registry.cf.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self.install / "registry.cf", "a") as registry:
                registry.write(f"{path}={value}\n")
        finally:
            os.close(lock)

    def listening(self, port: int) -> bool:
        return self.lab.client.listening(port)

    def example(self, *argv: str, timeout: float = 180) -> subprocess.Popen:
        command = ["ip", "netns", "exec", self.lab.client.name,
                   *as_account(str(self.install / "vantaexample")), "--database", str(self.home / "user.dat"),
                   "--password", "a pass phrase", "--gateway", GATEWAY_ADDRESS, "--key", SHARED_KEY,
                   "--local-id", ike.CLIENT_ID, "--remote-id", GATEWAY_ADDRESS, *argv]
        return subprocess.Popen(command, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def ask_listener(self, account: str) -> str:
        """A UserAuth question to the library's listener from another account: its answer, or "closed"."""
        body = struct.pack("<H", 0) + bytes(6) + b"gwpasswd".ljust(32, b"\0") + struct.pack("<HH", 0, 0) \
            + socket.inet_aton(GATEWAY_ADDRESS)[::-1] + bytes(4)
        message = b"V" + struct.pack("<IIIII", 21 + len(body), 30, 2, 9, 0) + body
        probe = ("import socket, sys\n"
                 f"s = socket.create_connection(('127.0.0.1', {LIBRARY_PORT}), timeout=5)\n"
                 f"s.sendall(bytes.fromhex('{message.hex()}'))\n"
                 "try:\n    data = s.recv(4096)\nexcept OSError:\n    data = b''\n"
                 "print(data.hex() if data else 'closed')\n")
        result = self.lab.client.run("setpriv", f"--reuid={account}", "--regid=nogroup", "--clear-groups",
                                     "/usr/bin/python3", "-c", probe, check=False, timeout=30, cwd="/")
        return result.stdout.strip() or result.stderr.strip()

    def state(self) -> tuple[str, str]:
        return self.lab.client.ip("route", "show", "table", "main").stdout, self.resolver.read_text()

    def logs(self) -> str:
        text = ""
        for name in ("plmxvpn.log", "corvexsvc.log"):
            path = self.lab.root / name
            if path.exists():
                text += f"--- {name}\n" + path.read_text(errors="replace")[-3000:]
        for path in sorted(self.install.glob("**/*.txt")):
            text += f"--- {path.name}\n" + path.read_text(errors="replace")[-6000:]
        return text

    def close(self) -> None:
        if self.driver is not None and self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            self.driver.wait(timeout=30)
        self.notify.close()
        shutil.rmtree(self.notify_dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)


def results(output: str) -> dict[str, str]:
    """The example's "step: code text" lines, by step (the last one of each)."""
    steps = {}
    for line in output.splitlines():
        step, _, rest = line.partition(": ")
        if rest:
            steps[step] = rest.split(" ", 1)[0]
    return steps


def until_holding(example: subprocess.Popen) -> str:
    """The example's output up to its "holding" line: from there it keeps the connection."""
    output = ""
    for line in example.stdout:
        output += line
        if line.startswith("holding"):
            break
    return output


def needs_programs(stage) -> None:
    for program in ("plmxvpn", "corvexsvc", "logkeeper", "tunmgrd", "ikehostd", "vantaroute", "vantaexample"):
        if not (stage / program).exists():
            pytest.skip(f"{program} is not built")


@contextlib.contextmanager
def running(lab: netlab.Lab, stage):
    """The whole service in the lab's client namespace, once the gateway answers."""
    ensure_account()
    assert wait_until(lambda: lab.client.run("ping", "-c", "1", "-W", "1", GATEWAY_ADDRESS,
                                             check=False).returncode == 0, timeout=30)
    client = Client(lab, stage)
    try:
        client.start()
        yield client
    finally:
        client.close()


@pytest.fixture
def client(stage):
    needs_programs(stage)
    if not pathlib.Path("/var/cache/ipsec-test-gateway/initrd").exists():
        pytest.skip("the lab gateway is not installed (tests/lab/gateway install)")
    # The example's policies: 3DES, SHA1 and group 2 in phase 1; AES-128, SHA1 and PFS in quick mode.
    with netlab.Lab(ike.gateway_config(False, esp="aes128-sha1-modp1024")) as lab, running(lab, stage) as client:
        yield client


def test_port_control_changes_reach_the_driver_and_survive_a_restart(client):
    output, _ = client.example("--open-port", "udp/5011", "--open-port", "tcp/5012", "--ports").communicate(timeout=120)
    assert results(output).get("open port") == "0" and results(output).get("shutdown") == "0", output
    rules = (client.install / "portcontrol.cf").read_text()
    assert "udp 5011" in rules and "tcp 5012" in rules, rules
    client.restart()
    # The tunnel daemon has given the file to the new driver, whose list the library reads.
    output, _ = client.example("--ports").communicate(timeout=120)
    ports = next((line for line in output.splitlines() if line.startswith("ports:")), "")
    assert "udp/5011" in ports.split() and "tcp/5012" in ports.split(), output + client.logs()


def test_the_examples_results_name_what_they_refuse(client):
    # The client's own address cannot be a gateway: the refusal names it, and no slot stays unfilled.
    output, _ = client.example("--gateway", netlab.CLIENT_ADDRESS, "--remote-id", netlab.CLIENT_ADDRESS).communicate(
        timeout=120)
    refused = f"gateway: 82 The security gateway's address [{netlab.CLIENT_ADDRESS}] is a local address."
    assert refused in output.splitlines(), output
    assert not re.search(r"%[1-9]", output), output


@pytest.mark.parametrize("network", ["198.51.100.0/24", "0.0.0.0/0"])
def test_an_account_of_the_group_defines_connects_and_leaves_routes_and_resolver_as_they_were(client, network):
    before = client.state()
    example = client.example("--tunnel", network, "--wait", "3")
    output, _ = example.communicate(timeout=240)
    steps = results(output)
    for step in ("register", "initialize", "ike policy", "vpn policy", "gateway", "tunnel", "connect", "disable",
                 "shutdown"):
        assert steps.get(step) == "0", f"{step}\n{output}\n{client.logs()}"
    # Enable and disconnect are the key-exchange daemon's to answer; they are asked all the same.
    assert "enable" in steps and "disconnect" in steps, output
    assert "adapter eth0" in output and "driver: 0" in output, output
    assert client.state() == before, output
    # The database stayed with the account: a second run finds its records. While it runs, an
    # account outside root and its own gets nothing from the library's listener.
    release = client.home / "release"
    again = client.example("--tunnel", network, "--wait", "1", "--hold", "30", "--hold-file", str(release),
                           "--user", "alice")
    output = until_holding(again)
    assert client.listening(LIBRARY_PORT), output
    assert "alice".encode().hex() in client.ask_listener(account=ACCOUNT), output
    assert client.ask_listener(account="nobody") == "closed", output
    release.touch()
    rest, _ = again.communicate(timeout=240)
    output += rest
    assert results(output).get("gateway") == "0" and results(output).get("initialize") == "0", output
    assert client.state() == before, output


def namespace_processes(client: Client) -> list[str]:
    """The command lines of what runs in the lab's client namespace."""
    lines = []
    for pid in netlab.run("ip", "netns", "pids", client.lab.client.name).stdout.split():
        try:
            lines.append(pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode())
        except OSError:
            pass
    return lines


def test_the_service_ends_soon_after_sigterm_with_every_daemon_running(client):
    output, _ = client.example("--tunnel", "198.51.100.0/24", "--wait", "3").communicate(timeout=240)
    assert results(output).get("shutdown") == "0", output
    client.service.send_signal(signal.SIGTERM)
    try:
        client.service.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("still running: " + "; ".join(namespace_processes(client)) + "\n" + client.logs())
    assert client.service.returncode == 0, client.logs()
    left = [line for line in namespace_processes(client) if "plmxvpn" not in line]
    assert not left, left


def test_the_example_carries_tcp_through_the_negotiated_tunnel(client):
    gateway = client.lab.gateway
    gateway.run(f"setsid nohup python3 -c 'import socket\ns=socket.create_server((\"{PROTECTED_HOST}\", {TCP_PORT}))\n"
                f"while True:\n c,_=s.accept(); c.sendall(c.recv(100)); c.close()' >/dev/null 2>&1 </dev/null &")
    release = client.home / "release"
    example = client.example("--tunnel", "198.51.100.0/24", "--wait", "40", "--hold", "60",
                             "--hold-file", str(release))
    output = ""
    try:
        output = until_holding(example)
        assert results(output).get("tunnels up") == "0", output + client.logs()
        assert "negotiated 198.51.100.0/255.255.255.0: 0 state=" in output, output
        reply = client.lab.client.run("python3", "-c", f"import socket; c=socket.create_connection(('{PROTECTED_HOST}', "
                                      f"{TCP_PORT}), timeout=10); c.sendall(b'through'); print(c.recv(100))",
                                      check=False, timeout=30)
        assert "through" in reply.stdout, reply.stdout + reply.stderr
    finally:
        release.touch()
        rest, _ = example.communicate(timeout=240)
        output += rest
    assert results(output).get("disconnect") == "0", output
    # The statistics are read again after the TCP exchange, which they count, on the adapter and in
    # its tunnels.
    lines = [line for line in output.splitlines() if line.startswith("adapter eth0") and ": 0 " in line]
    assert len(lines) == 2, output
    counts = [int(word) for word in re.findall(r"=(\d+)", lines[-1])]
    assert len(counts) == 4 and all(count > 0 for count in counts), output


def test_the_inactivity_timer_disconnects_a_connection_without_tunnel_traffic(client):
    # The timer's 30-second tick lasts half a second here, so its minute passes in two seconds.
    client.set_machine_value("Software\\Korvell\\DudodaVIZ\\vantaapi\\IdleTick", "500")
    example = client.example("--tunnel", "198.51.100.0/24", "--wait", "40", "--hold", "120",
                             "--idle-minutes", "1")
    output = until_holding(example)
    # The hold would keep the connection for 120 seconds; the timer ends it within its minute and
    # a few ticks. Negotiation time is not counted, since it varies with the machine's load.
    held = time.monotonic()
    rest, _ = example.communicate(timeout=240)
    output += rest
    assert results(output).get("tunnels up") == "0", output + client.logs()
    assert "notice: 208" in output, output + client.logs()
    assert results(output).get("disconnect") == "0" and results(output).get("shutdown") == "0", output
    assert time.monotonic() - held < 60, output + client.logs()


# The maker's gateway, played by the scripted gateway: it asks a user name and password, pushes DNS
# servers and a tunnel.
PUSHED_DNS = ("10.1.0.53", "10.1.0.54")
XAUTH_SCRIPT = f"xauth check {config.USER} {config.PASSWORD}\ndns {' '.join(PUSHED_DNS)}\ntunnel 198.51.100.0/24\n"


@contextlib.contextmanager
def scripted(stage, tmp_path, xauth: str = XAUTH_SCRIPT):
    """The whole service against the scripted gateway, which plays the maker's own gateway."""
    needs_programs(stage)
    script = config.gateway_script(config.make_profiles(tmp_path)[0], xauth)
    with netlab.Lab(gateway=False) as lab, ScriptedGateway(lab, stage, script) as gateway:
        gateway.start()
        with running(lab, stage) as client:
            yield client, gateway


def test_a_gateway_of_the_own_line_asks_the_user_pushes_dns_and_a_tunnel(stage, tmp_path):
    with scripted(stage, tmp_path) as (client, gateway):
        resolver = client.resolver.read_text()
        release = client.home / "release"
        example = client.example("--own-line", "--user", config.USER, "--user-password", config.PASSWORD,
                                 "--hold", "60", "--hold-file", str(release))
        output = until_holding(example)
        log = lambda: output + client.logs() + "\ngateway:\n" + gateway.output()  # noqa: E731
        assert results(output).get("connect") == "0", log()
        assert "prompt: Enter Username:" in output and "prompt: Enter generic Password:" in output, log()
        assert gateway.wait_for(f"XAUTH reply user={config.USER} password=match"), log()
        assert "tunnel 198.51.100.0/255.255.255.0 state=" in output, log()
        # The pushed servers are in force while connected, and go at the disconnect.
        assert all(f"nameserver {server}" in client.resolver.read_text() for server in PUSHED_DNS), log()
        release.touch()
        rest, _ = example.communicate(timeout=120)
        output += rest
        assert results(output).get("disconnect") == "0" and results(output).get("shutdown") == "0", log()
        assert client.resolver.read_text() == resolver, log()
        assert config.PASSWORD not in client.logs()


def test_the_saved_login_answers_the_gateway_at_the_next_connect(stage, tmp_path):
    with scripted(stage, tmp_path) as (client, gateway):
        output, _ = client.example("--own-line", "--save-credentials", "--user", config.USER, "--user-password",
                                   config.PASSWORD).communicate(timeout=120)
        assert results(output).get("connect") == "0", output
        # The next run of the account logs in with what was saved, asking nothing.
        accepted = f"XAUTH reply user={config.USER} password=match"
        before = len(gateway.lines(accepted))
        output, _ = client.example("--own-line").communicate(timeout=120)
        assert results(output).get("connect") == "0" and "prompt:" not in output, output + gateway.output()
        assert len(gateway.lines(accepted)) > before, output + gateway.output()


# One-time answers worked out apart: the S/Key answer is RFC 2289's MD4 vector (pass phrase "This is
# a test.", seed "TeSt" in small letters, count 99); the challenge token shows the PIN that the
# gateway proposes in a text of its own and answers what the user typed.
SKEY_PASS_PHRASE = "This is a test."
ONE_TIME_LOGINS = [
    pytest.param("xauth-type 3\nxauth-ask password\nxauth-challenge S/Key 99 test\n"
                 "xauth check - NOTE OUT IBIS SINK NAVE MODE\n",
                 SKEY_PASS_PHRASE, "Enter your S/key password:", id="skey"),
    pytest.param("xauth-type 32771\nxauth-ask passcode\nxauth-challenge PIN: 4711 proposed\n"
                 "xauth check - 4711\n",
                 "4711", "PIN: 4711; press <ENTER> when done.", id="challenge"),
]


@pytest.mark.parametrize("xauth, typed, prompt", ONE_TIME_LOGINS)
def test_a_one_time_login_answers_the_gateways_challenge(stage, tmp_path, xauth, typed, prompt):
    with scripted(stage, tmp_path, xauth + "tunnel 198.51.100.0/24\n") as (client, gateway):
        output, _ = client.example("--own-line", "--user-password", typed).communicate(timeout=120)
        log = output + client.logs() + "\ngateway:\n" + gateway.output()
        assert f"prompt: {prompt}" in output, log
        assert gateway.wait_for("XAUTH reply user=- password=match"), log
        assert results(output).get("connect") == "0", log


def test_cancel_ends_a_connect_to_a_gateway_that_never_answers(stage, tmp_path):
    with scripted(stage, tmp_path) as (client, gateway):
        for rule in ("add table bridge lab", "add chain bridge lab forward { type filter hook forward priority 0; }",
                     "add rule bridge lab forward udp dport 500 drop"):
            client.lab.wire.run("nft", *rule.split())
        started = time.monotonic()
        output, _ = client.example("--own-line", "--cancel-after", "3").communicate(timeout=120)
        assert results(output).get("cancel") == "0" and results(output).get("connect") == "8", \
            output + client.logs()
        assert time.monotonic() - started < 30, output
        assert results(output).get("shutdown") == "0", output
