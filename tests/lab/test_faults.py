"""Faults under traffic: the whole service holds a negotiated tunnel to the lab gateway, a ping runs
through it, and then the service, a daemon or the driver is killed, the link goes down and up, the
client's address changes, the gateway restarts, the bridge loses a tenth of its frames, the disk
under the log or under the user database and the configuration fills up, or a run of connects and
disconnects goes by. Throughout, a counter on the bridge counts the clear-text packets that the
client sends to the protected network: any is a failure. Afterwards no daemon reports a crash, the
log files still read, the stored files keep their bytes, the programs that lived through the fault
hold no more descriptors or memory than before, and the client works again.

The service starts no killed daemon again, and a killed tunmgrd or driver takes the loaded tunnels
with it (README, "What it does not do"): the traffic of a tunnel stops at once and never leaves in
the clear. A kill of a daemon off the packet path leaves the loaded tunnel carrying the traffic by
itself, and where the connect does not need the killed daemon, the user disconnects and connects
again without a restart. A killed service leaves its daemons and the tunnel running, but no new
start of the library until the service runs again. Every kill ends with a restart of the service,
after which all works. A link that goes down takes the connection's route with it, a changed
address leaves the loaded tunnel naming the old one, and a restarted gateway has lost its keys:
each needs a new connect. A full disk makes a definition or a connect fail with an error and loses
nothing; once there is room, the stored definitions connect.
"""
from __future__ import annotations

import contextlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import netlab
import test_ike_tunnel as ike
import test_static_tunnel as static
import test_vantaapi as api
from logfiles import LogFile
from netlab import CLIENT_ADDRESS, PROTECTED_HOST, PROTECTED_NET, wait_until

DAEMONS = ("tunmgrd", "ikehostd", "statictund", "vantaroute", "logkeeper")
TCP_PORT = 5004
TRANSFER_BYTES = 256 * 1024
# The library's answer to a start without the service (its events are missing).
NOT_INITIALIZED = 4
# Growth allowed over a fault for a program that lived through it.
FD_MARGIN = 4
RSS_MARGIN_KB = 8 * 1024
PING_INTERVAL = "0.2"
# How long a fault lasts before the client is looked at again.
FAULT_SECONDS = 3

# The client's address after an address change; the gateway takes the client at either.
MOVED_ADDRESS = "192.0.2.3"

# Clear text from the client to the protected network, on the bridge: from the address of the loaded
# tunnels (clear), and from the address the client moves to (moved), which no loaded tunnel names
# until the next connect.
# The other way is the gateway's doing (it may answer the first packet of a new tunnel before its
# own outbound keys are in place); the client drops such a packet and logs it.
WATCH = f"""
table bridge watch {{
    counter clear {{ }}
    counter moved {{ }}
    chain loss {{ }}
    chain forward {{
        type filter hook forward priority -10;
        ip saddr {CLIENT_ADDRESS} ip daddr {PROTECTED_NET} counter name clear
        ip saddr {MOVED_ADDRESS} ip daddr {PROTECTED_NET} counter name moved
        jump loss
    }}
}}
"""
LOSS = "add rule bridge watch loss numgen random mod 10 0 drop"
NO_LOSS = "flush chain bridge watch loss"

# Sends TRANSFER_BYTES to each connection on the protected host, then closes it.
SENDER = (f"setsid nohup python3 -c 'import socket\ns=socket.create_server((\"{PROTECTED_HOST}\", {TCP_PORT}))\n"
          f"while True:\n c,_=s.accept(); c.sendall(bytes({TRANSFER_BYTES})); c.close()' >/dev/null 2>&1 </dev/null &")
RECEIVER = (f"import socket; c=socket.create_connection(('{PROTECTED_HOST}', {TCP_PORT}), timeout=20); n=0\n"
            "while (d := c.recv(65536)): n += len(d)\nprint(n)")


def clear_packets(lab: netlab.Lab) -> int:
    return ike.wire_count(lab, "clear")


wire_count = ike.wire_count


def gateway_config() -> str:
    """The example's policies, for a client at its own address or at the one it moves to."""
    config = ike.gateway_config(False, esp="aes128-sha1-modp1024")
    return (config.replace(f"remote_addrs = {CLIENT_ADDRESS}", f"remote_addrs = {CLIENT_ADDRESS}, {MOVED_ADDRESS}")
            .replace(f"remote_ts = {CLIENT_ADDRESS}/32", f"remote_ts = {CLIENT_ADDRESS}/32, {MOVED_ADDRESS}/32"))


def namespace_pids(lab: netlab.Lab) -> list[int]:
    return [int(pid) for pid in netlab.run("ip", "netns", "pids", lab.client.name).stdout.split()]


def program_pid(lab: netlab.Lab, name: str) -> int | None:
    """The process of the client namespace that runs the install directory's program `name`."""
    for pid in namespace_pids(lab):
        try:
            if pathlib.Path(os.readlink(f"/proc/{pid}/exe")).name == name:
                return pid
        except OSError:
            pass
    return None


def usage(pid: int) -> tuple[int, int]:
    """Open descriptors and resident memory in kB."""
    descriptors = len(os.listdir(f"/proc/{pid}/fd"))
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    return descriptors, rss


def snapshot(lab: netlab.Lab) -> dict[str, tuple[int, int, int]]:
    """pid, descriptors and memory of the driver and of each daemon that runs."""
    found = {}
    for name in ("plmxvpn", "corvexsvc", *DAEMONS):
        pid = program_pid(lab, name)
        if pid is not None:
            with contextlib.suppress(OSError, StopIteration):
                found[name] = (pid, *usage(pid))
    return found


def grown(before: dict, after: dict) -> list[str]:
    """The programs that lived through the fault (same pid) and hold more than the margins allow."""
    faults = []
    for name, (pid, descriptors, rss) in before.items():
        if name in after and after[name][0] == pid:
            _, now_descriptors, now_rss = after[name]
            if now_descriptors > descriptors + FD_MARGIN or now_rss > rss + RSS_MARGIN_KB:
                faults.append(f"{name}: fds {descriptors}->{now_descriptors}, rss {rss}->{now_rss} kB")
    return faults


def log_faults(client: api.Client) -> list[str]:
    """A crash reported in the text log, or a log file that no longer reads."""
    texts = sorted(client.install.glob("**/logfile*.txt"))
    faults = [line for path in texts for line in path.read_text(errors="replace").splitlines() if "crashed" in line]
    for path in texts:
        try:
            path.read_bytes().decode()
        except UnicodeDecodeError:
            faults.append(f"{path.name}: not text")
    for path in sorted(p for p in client.install.glob("**/logfile*") if p.suffix != ".txt"
                       and not p.name.endswith("Index")):
        try:
            LogFile(path)
        except (AssertionError, OSError, ValueError) as error:
            faults.append(f"{path.name}: {error}")
    return faults


class Connection:
    """The example program, as an account of the group, connected and holding the tunnel."""

    def __init__(self, client: api.Client, number: int):
        self.client = client
        self.release = client.home / f"release{number}"
        self.example = client.example("--tunnel", PROTECTED_NET, "--wait", "40", "--hold", "600",
                                      "--hold-file", str(self.release))
        self.output = api.until_holding(self.example)

    def up(self) -> bool:
        return api.results(self.output).get("tunnels up") == "0"

    def close(self) -> None:
        self.release.touch()
        try:
            rest, _ = self.example.communicate(timeout=60)
            self.output += rest
        except subprocess.TimeoutExpired:
            os.killpg(self.example.pid, signal.SIGKILL)
            self.example.wait()


class Faulted:
    """The service with a held connection, a ping through the tunnel and the wire's counter."""

    def __init__(self, lab: netlab.Lab, client: api.Client):
        self.lab, self.client = lab, client
        self.connections: list[Connection] = []
        self.made = 0  # each connection has a release file of its own
        self.pinger = None
        self.kept: dict[pathlib.Path, bytes] = {}  # the stored files, once connected

    def connect(self) -> Connection:
        self.made += 1
        connection = Connection(self.client, self.made)
        self.connections.append(connection)
        assert connection.up(), connection.output + self.client.logs()
        return connection

    def works(self, timeout: float = 30) -> bool:
        return bool(wait_until(lambda: static.pings(self.lab.client, PROTECTED_HOST), timeout=timeout, step=0.5))

    def start_traffic(self) -> None:
        self.pinger = self.lab.start(self.lab.client, "ping", "-i", PING_INTERVAL, "-W", "1", PROTECTED_HOST)

    def stop_traffic(self) -> None:
        if self.pinger is not None and self.pinger.poll() is None:
            os.killpg(self.pinger.pid, signal.SIGINT)
            self.pinger.wait(timeout=10)
        self.pinger = None

    def disconnect(self) -> None:
        """The traffic stops and every held connection ends."""
        self.stop_traffic()
        for connection in self.connections:
            connection.close()
        self.connections.clear()

    def restart(self) -> None:
        """The service and the driver start again; the held connections went with the library's
        daemons, and a new one is made."""
        self.disconnect()
        self.client.restart()
        self.connect()

    def logs(self) -> str:
        gateway = self.lab.gateway
        charon = gateway.directory / "charon.log"
        return ("".join(c.output for c in self.connections) + self.client.logs() + "\n--- routes\n"
                + self.lab.client.ip("route", check=False).stdout + "\n--- gateway\n"
                + gateway.run("ip -s xfrm state; ip xfrm policy", check=False)
                + (charon.read_text(errors="replace")[-4000:] if charon.exists() else ""))

    def close(self) -> None:
        self.disconnect()


@pytest.fixture(scope="module")
def lab(stage):
    api.needs_programs(stage)
    ike.needs_lab(stage)
    with netlab.Lab(gateway_config()) as lab:
        ike.load_rules(lab, WATCH)
        lab.gateway.run(SENDER)
        yield lab


@pytest.fixture
def faulted(lab, stage):
    """A fresh service in the shared lab, connected, with traffic flowing."""
    for name in ("install", "pki"):
        shutil.rmtree(lab.root / name, ignore_errors=True)
    lab.wire.run("nft", *NO_LOSS.split())
    for counter in ("clear", "moved"):
        lab.wire.run("nft", "reset", "counter", "bridge", "watch", counter)
    with api.running(lab, stage) as client:
        faulted = Faulted(lab, client)
        try:
            faulted.connect()
            assert faulted.works(), faulted.logs()
            faulted.kept = stored(client)
            faulted.start_traffic()
            yield faulted
        finally:
            faulted.close()
            # What the service started, and anything a restart left, ends with the lab's namespace's
            # processes; the driver is stopped by the client.
            driver = client.driver.pid if client.driver else None
            for pid in namespace_pids(lab):
                if pid != driver:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
            if client.service is not None:
                client.service.wait(timeout=30)


def assert_sound(faulted: Faulted, before: dict) -> None:
    """No clear text on the wire, no log corrupted, nothing grown and no definition lost."""
    assert clear_packets(faulted.lab) == 0, faulted.logs()
    assert not log_faults(faulted.client), log_faults(faulted.client)
    assert not grown(before, snapshot(faulted.lab)), grown(before, snapshot(faulted.lab))
    assert not damaged(faulted.kept, faulted.client), damaged(faulted.kept, faulted.client)


def kill(faulted: Faulted, name: str) -> None:
    pid = program_pid(faulted.lab, name)
    assert pid is not None, f"{name} does not run\n" + faulted.logs()
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: program_pid(faulted.lab, name) != pid, timeout=10)


# What each kill leaves, without a restart of the service, which starts none of them again. A killed
# tunmgrd or driver takes the tunnels' keys with it and drops their packets; the other daemons are
# not on the packet path, and the loaded tunnel carries on without them. A disconnect and a new
# connect need the key-exchange daemon, and the routing daemon for the tunnel's route; they go on
# without the static-tunnel daemon, and without the log service, whose events are then lost. A
# killed service sets no stop event: the daemons it started run on, and so does the loaded tunnel;
# but its named events went with it, and the library's start, which needs them, fails until the
# service starts again.
KILLS = [
    pytest.param("corvexsvc", True, False, id="corvexsvc"),
    pytest.param("tunmgrd", False, False, id="tunmgrd"),
    pytest.param("plmxvpn", False, False, id="driver"),
    pytest.param("ikehostd", True, False, id="ikehostd"),
    pytest.param("statictund", True, True, id="statictund"),
    pytest.param("vantaroute", True, False, id="vantaroute"),
    pytest.param("logkeeper", True, True, id="logkeeper"),
]


@pytest.mark.parametrize("name, carries_on, connects_again", KILLS)
def test_a_killed_program_leaks_no_clear_text_and_the_client_works_by_itself_or_after_a_restart(
        faulted, name, carries_on, connects_again):
    before = snapshot(faulted.lab)
    kill(faulted, name)
    time.sleep(FAULT_SECONDS)  # traffic runs through the fault; the counter decides
    assert static.pings(faulted.lab.client, PROTECTED_HOST) == carries_on, faulted.logs()
    assert program_pid(faulted.lab, name) is None, f"{name} came back by itself"
    if name == "corvexsvc":
        assert all(program_pid(faulted.lab, daemon) == before.get(daemon, (None,))[0] for daemon in DAEMONS), \
            faulted.logs()
        output, _ = faulted.client.example("--tunnel", PROTECTED_NET, "--wait", "5").communicate(timeout=120)
        assert api.results(output).get("initialize") == str(NOT_INITIALIZED), output + faulted.logs()
    assert_sound(faulted, before)
    if connects_again:
        # Still without a restart: the user disconnects and connects again, and the new tunnel
        # carries the traffic.
        faulted.disconnect()
        faulted.connect()
        assert faulted.works(), faulted.logs()
        faulted.start_traffic()
        time.sleep(FAULT_SECONDS)
        assert static.pings(faulted.lab.client, PROTECTED_HOST), faulted.logs()
        assert_sound(faulted, before)
    faulted.restart()
    assert faulted.works(), faulted.logs()
    assert clear_packets(faulted.lab) == 0, faulted.logs()
    assert not log_faults(faulted.client), log_faults(faulted.client)
    assert not damaged(faulted.kept, faulted.client), damaged(faulted.kept, faulted.client)


def assert_a_new_connect_works(faulted: Faulted, before: dict) -> None:
    """The old connection carries nothing, in the clear or sealed; the user disconnects and
    connects again, without a restart of the service, and the tunnel works."""
    assert not static.pings(faulted.lab.client, PROTECTED_HOST)
    faulted.disconnect()
    faulted.connect()
    assert faulted.works(), faulted.logs()
    assert_sound(faulted, before)


def test_after_the_link_goes_down_and_up_a_new_connect_works_again(faulted):
    before = snapshot(faulted.lab)
    faulted.lab.client.ip("link", "set", "eth0", "down")
    time.sleep(FAULT_SECONDS)
    faulted.lab.client.ip("link", "set", "eth0", "up")
    # The kernel drops the routes over a link that goes down, the connection's among them; nothing
    # puts that one back while it lasts.
    assert_a_new_connect_works(faulted, before)


@contextlib.contextmanager
def moved_address(lab: netlab.Lab):
    """The client's adapter takes a new address in its network and drops the old one, as a new lease
    does; the old one comes back afterwards."""
    def move(old: str, new: str) -> None:
        lab.client.ip("addr", "add", f"{new}/24", "dev", "eth0")
        lab.client.ip("addr", "del", f"{old}/24", "dev", "eth0")

    # The new address is the adapter's only one once the old goes, with the network's route.
    lab.client.run("sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1")
    move(CLIENT_ADDRESS, MOVED_ADDRESS)
    try:
        yield
    finally:
        move(MOVED_ADDRESS, CLIENT_ADDRESS)


def test_after_the_address_changes_a_new_connect_works_from_the_new_one(faulted):
    before = snapshot(faulted.lab)
    with moved_address(faulted.lab):
        time.sleep(FAULT_SECONDS)
        # The loaded tunnel names the old address, which sends nothing now; the new one is in no
        # selector until a connect writes it into the policies, and what it sends until then is
        # counted, not protected.
        assert not static.pings(faulted.lab.client, PROTECTED_HOST)
        faulted.disconnect()
        unprotected = wire_count(faulted.lab, "moved")
        faulted.connect()
        assert faulted.works(), faulted.logs()
        assert_sound(faulted, before)
        assert wire_count(faulted.lab, "moved") == unprotected, faulted.logs()
        print(f"from the new address before the new connect: {unprotected} packets in the clear")


def test_after_the_gateway_restarts_a_new_connect_works_again(faulted):
    before = snapshot(faulted.lab)
    gateway = faulted.lab.gateway
    gateway.stop()
    assert wait_until(lambda: not (gateway.directory / ".pid").exists()
                      or not pathlib.Path(f"/proc/{(gateway.directory / '.pid').read_text().strip()}").exists(),
                      timeout=30)
    gateway.start()
    faulted.lab.wire.ip("link", "set", "gw0", "master", "br0")
    gateway.run(SENDER)
    # The gateway lost its keys: the old tunnel's packets go to it sealed and unanswered.
    assert_a_new_connect_works(faulted, before)


def tcp_sockets(lab: netlab.Lab) -> str:
    """The client's TCP sockets towards the protected host that may still send."""
    return lab.client.run("ss", "-tnH", "state", "all", "exclude", "time-wait", "dst", PROTECTED_HOST).stdout.strip()


def test_a_tcp_transfer_completes_through_a_tenth_of_frames_lost(faulted):
    before = snapshot(faulted.lab)
    faulted.lab.wire.run("nft", *LOSS.split())
    try:
        received = faulted.lab.client.run("/usr/bin/python3", "-c", RECEIVER, check=False, timeout=60)
    finally:
        faulted.lab.wire.run("nft", *NO_LOSS.split())
    assert received.stdout.strip() == str(TRANSFER_BYTES), received.stdout + received.stderr + faulted.logs()
    # The connection's last segments, lost on the way, are sent again for minutes: they go while the
    # tunnel carries them, not in the next service's start-up, before its templates are loaded.
    assert wait_until(lambda: not tcp_sockets(faulted.lab), timeout=60), tcp_sockets(faulted.lab)
    assert faulted.works(), faulted.logs()
    assert_sound(faulted, before)


# The log directory and the configuration directory are the install directory: the whole instance
# goes onto a small file system.
DISK_SPARE_MB = 16
HOME_DISK_MB = 1


@pytest.fixture
def small_disk(lab, stage, monkeypatch):
    """A tmpfs a little larger than the stage, which the next instance's install directory fills."""
    disk = lab.root / "disk"
    disk.mkdir(exist_ok=True)
    size = sum(p.stat().st_size for p in stage.rglob("*") if p.is_file() and not p.is_symlink()) // 2**20
    netlab.run("mount", "-t", "tmpfs", "-o", f"size={size + DISK_SPARE_MB}m", "tmpfs", str(disk))
    shutil.rmtree(disk / "install", ignore_errors=True)

    def install_dir(stage, name="install"):
        target = disk / name
        shutil.copytree(stage, target, symlinks=True)
        (target / "resolv.conf").write_text("nameserver 192.0.2.1\n")
        return target

    monkeypatch.setattr(lab, "install_dir", install_dir)
    # The account's home, with its user database, on a small file system of its own: what the
    # daemons free on the other does not make room there.
    homes = lab.root / "homes"
    homes.mkdir(exist_ok=True)
    netlab.run("mount", "-t", "tmpfs", "-o", f"size={HOME_DISK_MB}m", "tmpfs", str(homes))
    make_directory = tempfile.mkdtemp

    def on_disk(*args, prefix=None, **kwargs):
        return make_directory(*args, prefix=prefix, **({**kwargs, "dir": homes} if prefix == "kvhome-" else kwargs))

    monkeypatch.setattr(tempfile, "mkdtemp", on_disk)
    yield disk
    for mount in (homes, disk):
        netlab.run("umount", "-l", str(mount), check=False)


def fill(directory: pathlib.Path) -> pathlib.Path:
    """Writes a file until the file system holds no more."""
    filler = directory / "filler"
    netlab.run("dd", "if=/dev/zero", f"of={filler}", "bs=1M", check=False, timeout=60)
    return filler


# Runs of the library, each of which logs a few lines, until a write of the log needs room.
LOGGING_RUNS = 60


def test_a_full_log_disk_deletes_an_old_log_corrupts_none_and_the_log_goes_on_once_there_is_room(small_disk,
                                                                                                 faulted):
    before = snapshot(faulted.lab)
    # An old log of yesterday, which the full disk is to delete to make room.
    old_logs = faulted.client.install / "OldLogs"
    old_logs.mkdir(exist_ok=True)
    old_log = old_logs / "logfile.txt.1"
    old_log.write_bytes(b"an old log\n" * 8192)
    yesterday = time.time() - 86400
    os.utime(old_log, (yesterday, yesterday))
    filler = fill(faulted.client.install)
    # Events while the disk is full: the kill of a daemon and what follows it, then the library's
    # until the log has had to make room.
    kill(faulted, "statictund")
    for run in range(LOGGING_RUNS):
        if not old_log.exists():
            break
        faulted.client.example("--ports").communicate(timeout=120)
    assert not old_log.exists(), faulted.logs()
    print(f"the old log went after {run} runs of the library")
    assert faulted.works(), faulted.logs()
    assert program_pid(faulted.lab, "logkeeper") is not None, faulted.logs()
    assert not log_faults(faulted.client), log_faults(faulted.client)
    filler.unlink()
    text_log = faulted.client.install / "logfile.txt"
    written = text_log.read_text(errors="replace").count("\n")
    faulted.client.example("--ports").communicate(timeout=120)  # the library logs its start and end
    assert wait_until(lambda: text_log.read_text(errors="replace").count("\n") > written, timeout=30), \
        faulted.logs()
    assert "An old log file was deleted to make room on the full log disk." in text_log.read_text(errors="replace")
    assert_sound(faulted, before)


# What the system keeps from one session to the next, in the install directory and the account's
# home: all but the logs, the run directory, the policy files that live for one session, and the
# programs. The peer-recovery file lists the tunnels up at its last write, none after a disconnect:
# it only has to read.
SESSION_FILES = {"netent.cf", "ikephase1.cf", "vpnpolicy.cf", "vpnsp.cf", "filler"}
STORED_LIMIT = 1 << 20
RECOVERY = "isakmp_sa_active.pr"
# What the system itself rewrites as it runs, which must still be there and read: the tunnels up at
# the peer-recovery file's last write (none after a disconnect), the kit's key file (each connect
# hands its keys over) and the registry (the driver's and the routing daemon's values). Every other
# stored file keeps its bytes.
REWRITTEN = {RECOVERY, "isakmp_sharedkeys.txt", "registry.cf"}
RECOVERY_LINE = re.compile(r"R_SG_IP=\S+ R_IP=\S+ R_MASK=\S+ L_SG_IP=\S+ L_IP=\S+ L_MASK=\S+ L_SG_INITIATED\?=[01]")
# A tunnel the disk has no room to define.
SECOND_NET = "203.0.113.0/24"


def stored(client: api.Client) -> dict[pathlib.Path, bytes]:
    found = {}
    for root in (client.install, client.home):
        for path in root.rglob("*"):
            if (not path.is_file() or path.is_symlink() or path.relative_to(root).parts[0] == "run"
                    or path.name.startswith("logfile") or path.name in SESSION_FILES
                    or path.stat().st_size > STORED_LIMIT):
                continue
            found[path] = path.read_bytes()
    return found


def damaged(kept: dict[pathlib.Path, bytes], client: api.Client) -> list[str]:
    """Stored files that are gone or whose bytes changed, files the system rewrites that were emptied,
    and lines of the peer-recovery file that do not read."""
    faults = [f"{path}: gone" for path in kept if not path.exists()]
    for path, data in kept.items():
        if not path.exists():
            continue
        if path.name not in REWRITTEN:
            if path.read_bytes() != data:
                faults.append(f"{path}: changed")
        elif data and path.name != RECOVERY and not path.stat().st_size:
            faults.append(f"{path}: emptied")
    recovery = client.install / RECOVERY
    if recovery.exists():
        faults += [f"{RECOVERY}: {line!r}" for line in recovery.read_text(errors="replace").splitlines()
                   if not RECOVERY_LINE.fullmatch(line)]
    return faults


def test_a_full_disk_under_the_database_loses_no_definition_and_a_connect_works_once_there_is_room(small_disk,
                                                                                                  faulted):
    client = faulted.client
    faulted.disconnect()
    before, kept = snapshot(faulted.lab), stored(client)
    database = client.home / "user.dat"
    fillers = [fill(client.install), fill(client.home)]
    # A definition that needs room fails and says so; the database keeps what it held.
    defining = client.example("--tunnel", PROTECTED_NET, "--tunnel", SECOND_NET, "--wait", "5")
    output, _ = defining.communicate(timeout=120)
    print("a definition on a full disk:\n" + output)
    assert api.results(output).get("tunnel") not in (None, "0"), output
    assert database.read_bytes() == kept[database], output
    # A connect while the disk is full: whatever it answers, nothing leaves in the clear.
    full, _ = client.example("--tunnel", PROTECTED_NET, "--wait", "20").communicate(timeout=120)
    print("a connect on a full disk:\n" + full)
    assert clear_packets(faulted.lab) == 0, full + faulted.logs()
    assert not damaged(kept, client), damaged(kept, client)
    for filler in fillers:
        filler.unlink()
    # With room again the stored definitions connect, without a restart of the service, and the
    # tunnel whose definition failed is not among them.
    connection = faulted.connect()
    assert faulted.works(), faulted.logs()
    assert f"tunnel {SECOND_NET.split('/')[0]}/" not in connection.output, connection.output
    assert not damaged(kept, client), damaged(kept, client)
    assert f"R_SG_IP={netlab.GATEWAY_ADDRESS} R_IP=198.51.100.0" in (client.install / RECOVERY).read_text()
    assert_sound(faulted, before)


# A cycle (the library's start, a negotiation, a disconnect) takes about two seconds: the run takes
# some minutes (make faults, not CI), over which a descriptor, memory or a tunnel that one cycle
# leaves behind adds up.
CYCLES = 200


# The first cycles fill the programs' caches and pools; growth is measured from there on.
SETTLING_CYCLES = 10


def driver_tunnels(client: api.Client) -> list[str]:
    """The tunnels that the driver holds, a line each (vpn tunnel)."""
    listing = client.lab.client.run(str(client.install / "vpn"), "tunnel", env=client.env(), check=False).stdout
    return [line for line in listing.splitlines() if "<-->" in line and "Remote Network" not in line]


def gateway_sas(lab: netlab.Lab) -> int:
    return int(lab.gateway.run("ip xfrm state | grep -c '^src' || true").strip() or 0)


def test_connects_and_disconnects_leave_no_descriptor_memory_tunnel_or_clear_text_behind(faulted):
    faulted.disconnect()
    tunnels, sas, kept = driver_tunnels(faulted.client), gateway_sas(faulted.lab), stored(faulted.client)
    started = time.monotonic()
    for cycle in range(CYCLES):
        if cycle == SETTLING_CYCLES:
            before = snapshot(faulted.lab)
        output, _ = faulted.client.example("--tunnel", PROTECTED_NET, "--wait", "40").communicate(timeout=120)
        steps = api.results(output)
        assert steps.get("tunnels up") == "0" and steps.get("disconnect") == "0", f"cycle {cycle}\n{output}"
    print(f"{CYCLES} cycles in {time.monotonic() - started:.0f} s; from cycle {SETTLING_CYCLES}: {before} -> "
          f"{snapshot(faulted.lab)}")
    assert_sound(faulted, before)
    assert not damaged(kept, faulted.client), damaged(kept, faulted.client)
    assert driver_tunnels(faulted.client) == tunnels, driver_tunnels(faulted.client)
    faulted.connect()
    assert faulted.works(), faulted.logs()
    faulted.disconnect()
    # The gateway takes the last disconnect's deletes in its own time. Every cycle's Delete must reach
    # an SA there: one that the gateway acted on before the quick mode's last message found none, and
    # the SA stayed for its lifetime.
    assert wait_until(lambda: gateway_sas(faulted.lab) <= sas, timeout=30), (
        f"the gateway holds {gateway_sas(faulted.lab) - sas} SAs more than before\n" + faulted.logs())
