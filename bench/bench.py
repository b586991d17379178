#!/usr/bin/env python3
"""The benchmark of `make bench`: our data path against the user-space tunnels people would pick
instead, in network namespaces on this machine (as root).

Two labs side by side, wired alike (namespaces A 192.0.2.2 and B 192.0.2.3 on one bridge, veth,
MTU 1500): in one, two instances of our client back to back on a static tunnel; in the other, each
peer program as a black box. Every row runs interleaved (ours, peer, ours, peer, ...) and takes the
median. The table goes to standard output and the rows to a JSON list of
{"name", "ours", "peer", "unit"}; rows that have no peer carry null there.

    bench.py --stage build/stage --relay build/bench/bench_relay [--output build/bench.json]
             [--runs 3] [--seconds 10] [--short] [--only rtt --baseline OTHER/stage]
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "lab"))

import instance  # noqa: E402
import netlab  # noqa: E402
from netlab import wait_until  # noqa: E402

A_ADDRESS, B_ADDRESS = "192.0.2.2", "192.0.2.3"
HOST_MASK = "255.255.255.255"
IPERF_PORT = 5201
# The service's first start list as shipped; the second one (tunmgrd, statictund, ikehostd) starts
# when the client is switched on, as the API library's start does in a real install.
PROGRAMS = ["logkeeper", "vantaroute"]
ROUTING_PORT = 428  # vantaroute's message channel: the first list is up
DAEMON_PORTS = (421, 424)  # ikehostd's and tunmgrd's message channels: the second list is up
STUB = "lab_stub_daemon"
IKE_STARTED = "The key-exchange daemon looks again at this system's addresses"
# Readiness at once: the driver's start-up interval is not what is measured.
REGISTRY = "System\\CurrentControlSet\\Services\\plmxvpn\\Parameters\\StartupInterval=0\n"
# The real tunnel's handles and SPIs; the extra tunnels of the load row count up from LOAD_BASE.
TUNNEL_A, TUNNEL_B = 0x05000002, 0x05000004
SPI_AB, SPI_BA = 0x3001, 0x3002
LOAD_BASE = 0x06000000
LOAD_SPI_BASE = 0x10000
# The extra tunnels protect hosts of this network, which no traffic goes to.
LOAD_NET = (10, 64)
# The network behind the scripted gateway, which it pushes as the tunnel.
CONNECT_NET = "198.51.100.0/24"
BITS_PER_MEGABIT = 1e6
IPERF_ATTEMPTS = 5
IPERF_RETRY_PAUSE = 2.0  # grows with each attempt
# A server whose flow stopped sending (its client gone with a tunnel that was torn down) ends that
# test after this long and is free for the next one, rather than after its default two minutes.
IPERF_SERVER = ("iperf3", "-s", "-p", str(IPERF_PORT), "--rcv-timeout", "5000")
KIB_PER_MIB = 1024


@dataclasses.dataclass(frozen=True)
class Cipher:
    esp: str  # our transform
    key_bytes: int
    openvpn: str  # OpenVPN's name of the same cipher


AES = Cipher("ESP_AES_SHA1", 16, "AES-128-CBC")
DES3 = Cipher("ESP_3DES_SHA1", 24, "DES-EDE3-CBC")
SHA1_KEY_BYTES = 20


@dataclasses.dataclass
class Settings:
    runs: int
    seconds: float
    load_tunnels: int
    idle_seconds: float
    pings: int
    short: bool
    # Where the idle window's system calls go, one `strace -c` summary a process; none: untraced.
    idle_trace: pathlib.Path | None = None


@dataclasses.dataclass
class Memory:
    pss_mb: float
    rss_sum_mb: float

    def peak(self, other: "Memory") -> "Memory":
        return Memory(max(self.pss_mb, other.pss_mb), max(self.rss_sum_mb, other.rss_sum_mb))

    def rows(self, name: str) -> list["Row"]:
        """The Pss row, which is the figure; the resident sets' sum beside it."""
        return [Row(f"{name}_pss", round(self.pss_mb, 1), None, "MB (sum of Pss)"),
                Row(f"{name}_rss_sum", round(self.rss_sum_mb, 1), None, "MB (sum of RSS)")]


def median(values: list[float]) -> float:
    return statistics.median(values) if values else float("nan")


# ---- measurements in a namespace ----------------------------------------------------------------

def iperf(client: netlab.Namespace, server: str, seconds: float, reverse: bool) -> float:
    """Mbit/s of one TCP flow, as the receiver counted it. A flow that did not start (the server
    still busy with the one before, its control connection lost on a loaded machine) is tried
    again after a growing pause, so that one such hiccup does not cost the whole run."""
    argv = ["iperf3", "-c", server, "-p", str(IPERF_PORT), "-t", str(seconds), "-J"]
    if reverse:
        argv.append("-R")
    for attempt in range(IPERF_ATTEMPTS):
        result = client.run(*argv, check=False, timeout=seconds + 60)
        try:
            end = json.loads(result.stdout)["end"]
            return end["sum_received"]["bits_per_second"] / BITS_PER_MEGABIT
        except (ValueError, KeyError):
            if attempt + 1 == IPERF_ATTEMPTS:
                raise RuntimeError(f"iperf3 to {server}: {result.stdout[-2000:]}{result.stderr}") from None
            time.sleep(IPERF_RETRY_PAUSE * (attempt + 1))
    raise AssertionError("unreachable")


def slower_direction(client: netlab.Namespace, server: str, settings: Settings) -> float:
    # The short mode only checks that the harness works: one direction is enough there.
    directions = (False,) if settings.short else (False, True)
    return min(iperf(client, server, settings.seconds, reverse) for reverse in directions)


def rtt_ms(client: netlab.Namespace, address: str, count: int) -> float:
    """The mean round trip of pings a fifth of a second apart: the tunnel idles between them."""
    result = client.run("ping", "-q", "-c", str(count), "-i", "0.2", "-W", "2", address, check=False,
                        timeout=count + 30)
    found = re.search(r"= [\d.]+/([\d.]+)/", result.stdout)
    if not found:
        raise RuntimeError(f"ping {address}: {result.stdout}{result.stderr}")
    return float(found.group(1))


def answers(namespace: netlab.Namespace, address: str) -> bool:
    return namespace.run("ping", "-c", "1", "-W", "1", address, check=False).returncode == 0


def both_sides(work: Callable[[instance.Instance], object], sides: tuple) -> None:
    """The same work on each side at once: loading a thousand tunnels one side after the other
    doubles the wait."""
    threads = [threading.Thread(target=work, args=(side,)) for side in sides]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


# ---- our side -----------------------------------------------------------------------------------

class Ours:
    """Two instances of our client, A and B, with port control open for the TCP sender."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path):
        self.lab = lab
        self.b_namespace = lab.add_host("b", B_ADDRESS)
        self.a = instance.Instance(lab, stage, lab.client, PROGRAMS, name="install-a")
        self.b = instance.Instance(lab, stage, self.b_namespace, PROGRAMS, name="install-b")
        self.sealed: dict[tuple[str, bytes], str] = {}
        self.load: list[tuple[instance.Instance, int]] = []

    def start(self) -> None:
        for side in (self.a, self.b):
            with open(side.install / "registry.cf", "a") as registry:
                registry.write(REGISTRY)
            # The routing daemon keeps to this installation's own resolver file.
            with open(side.install / "machine.cf", "a") as machine:
                machine.write(f"\nvantaroute.resolver_file={side.install / 'resolv.conf'}\n")
            try:
                side.start()
            except TimeoutError:
                raise RuntimeError("the driver did not report that it is ready\n" + side.logs()) from None
            if not wait_until(lambda: side.namespace.listening(ROUTING_PORT), timeout=30):
                raise RuntimeError("the routing daemon did not start\n" + side.logs())
            switched = side.tool(str(side.stage.parent / "tests" / "lab" / "stubs" / STUB), "--set",
                                 "CorvexDaemonToggleEvent")
            if switched.returncode != 0:
                raise RuntimeError("switching the client on: " + switched.stdout + switched.stderr)
        for side in (self.a, self.b):
            if not wait_until(lambda: all(side.namespace.listening(port) for port in DAEMON_PORTS), timeout=30):
                raise RuntimeError("the second start list did not start\n" + side.logs())
            # At its start the key-exchange daemon has the tunnel daemon delete every tunnel; the
            # first request it serves shows that this is done, and tunnels added now stay.
            if not wait_until(lambda: IKE_STARTED in side.log_text(), timeout=60, step=0.5):
                raise RuntimeError("the key-exchange daemon did not finish its start\n" + side.logs())
            # Once the daemons run: the key-exchange daemon opens its own port at its start.
            (side.install / "portcontrol.cf").write_text(f"enable tcp {IPERF_PORT}\n")
            loaded = side.namespace.run(str(side.install / "vpn"), "portcontrol_load", env=side.env(), check=False)
            if loaded.returncode != 0:
                raise RuntimeError("vpn portcontrol_load: " + loaded.stdout + loaded.stderr)
        self.lab.start(self.b_namespace, *IPERF_SERVER, log="iperf-ours.log")

    def close(self) -> None:
        self.a.close()
        self.b.close()

    def seal(self, side: instance.Instance, key: bytes) -> str:
        """Each key is sealed once by each store; the load row reuses the sealings."""
        if (side.name, key) not in self.sealed:
            self.sealed[(side.name, key)] = side.seal("0x" + key.hex())
        return self.sealed[(side.name, key)]

    def key_fields(self, side: instance.Instance, cipher: Cipher, key: bytes) -> list[str]:
        if cipher is DES3:
            return [self.seal(side, key[i:i + 8]) for i in (0, 8, 16)]
        return [self.seal(side, key)]

    def line(self, side: instance.Instance, cipher: Cipher, keys: dict, a_side: bool, local_net: str,
             remote_net: str, spi_in: int, spi_out: int) -> str:
        """The vpn.cf line of one side: end point 1 is that side, inbound first."""
        local, remote = (A_ADDRESS, B_ADDRESS) if a_side else (B_ADDRESS, A_ADDRESS)
        inbound, outbound = ("ba", "ab") if a_side else ("ab", "ba")
        fields = ["1", "2", "0", "-", local, remote, "0", "TUNNEL", "-", "-", "-", "-"]
        for net, direction, spi in ((local_net, inbound, spi_in), (remote_net, outbound, spi_out)):
            fields += [net, HOST_MASK, "AH_NONE", "0", self.seal(side, keys["auth_" + direction]), cipher.esp,
                       hex(spi)]
            fields += self.key_fields(side, cipher, keys["cipher_" + direction])
        return " ".join(fields)

    def add(self, side: instance.Instance, handle: int, text: str) -> None:
        result = side.tool(side.test_tool("tunnelctl"), "add", hex(handle), text)
        if "status 0" not in result.stdout + result.stderr:
            raise RuntimeError(f"tunnel {handle:#x}: {result.stdout}{result.stderr}\n{side.logs()}")

    def delete(self, side: instance.Instance, handle: int) -> None:
        side.tool(side.test_tool("tunnelctl"), "delete", hex(handle))

    @contextlib.contextmanager
    def tunnel(self, cipher: Cipher) -> Iterator[None]:
        keys = {name: os.urandom(cipher.key_bytes if name.startswith("cipher") else SHA1_KEY_BYTES)
                for name in ("cipher_ab", "cipher_ba", "auth_ab", "auth_ba")}
        self.keys, self.cipher = keys, cipher
        self.add(self.a, TUNNEL_A, self.line(self.a, cipher, keys, True, A_ADDRESS, B_ADDRESS, SPI_BA, SPI_AB))
        self.add(self.b, TUNNEL_B, self.line(self.b, cipher, keys, False, B_ADDRESS, A_ADDRESS, SPI_AB, SPI_BA))
        try:
            if not wait_until(lambda: answers(self.lab.client, B_ADDRESS), timeout=20, step=0.5):
                raise RuntimeError("no ping through our tunnel\n" + self.a.logs() + self.b.logs())
            yield
        finally:
            both_sides(lambda side: [self.delete(side, handle) for s, handle in self.load if s is side],
                       (self.a, self.b))
            self.load.clear()
            self.delete(self.a, TUNNEL_A)
            self.delete(self.b, TUNNEL_B)

    def load_tunnels(self, count: int) -> None:
        """Further tunnels on both sides (the two at once), to hosts no traffic goes to, each with
        SPIs of its own."""
        def side_load(side: instance.Instance, a_side: bool) -> None:
            local = A_ADDRESS if a_side else B_ADDRESS
            for n in range(count):
                net = f"{LOAD_NET[0]}.{LOAD_NET[1] + n // 65536}.{n // 256 % 256}.{n % 256}"
                spi_ab, spi_ba = LOAD_SPI_BASE + 2 * n, LOAD_SPI_BASE + 2 * n + 1
                spi_in, spi_out = (spi_ba, spi_ab) if a_side else (spi_ab, spi_ba)
                self.add(side, LOAD_BASE + n, self.line(side, self.cipher, self.keys, a_side, local, net, spi_in,
                                                        spi_out))
                self.load.append((side, LOAD_BASE + n))

        both_sides(lambda side: side_load(side, side is self.a), (self.a, self.b))
        if len(self.load) != 2 * count:
            raise RuntimeError("not every extra tunnel was loaded")

    def processes(self) -> list[int]:
        """The driver and every process of the service's tree on side A: the service and the five
        daemons it starts."""
        roots = {p.pid for p in (self.a.driver, self.a.service) if p is not None}
        children: dict[int, list[int]] = {}
        for entry in pathlib.Path("/proc").iterdir():
            if entry.name.isdigit():
                with contextlib.suppress(OSError, IndexError, ValueError):
                    fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
                    children.setdefault(int(fields[1]), []).append(int(entry.name))
        found, todo = [], list(roots)
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo += children.get(pid, [])
        return found

    def memory(self) -> Memory:
        """The proportional set size of the processes together (each shared page counted once in
        all of them: libc, libstdc++ and OpenSSL are mapped by every process), and the plain sum
        of their resident sets, which counts those libraries again in each."""
        pss_kib = rss_kib = 0
        for pid in self.processes():
            with contextlib.suppress(OSError):
                rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
                found = re.search(r"^Pss:\s+(\d+) kB", rollup, re.M)
                pss_kib += int(found.group(1)) if found else 0
                found = re.search(r"^Rss:\s+(\d+) kB", rollup, re.M)
                rss_kib += int(found.group(1)) if found else 0
        return Memory(pss_kib / KIB_PER_MIB, rss_kib / KIB_PER_MIB)

    def cpu_ns(self) -> int:
        """Processor time of the processes so far, in nanoseconds: the scheduler's own count of
        each thread (a clock tick of 10 ms is too coarse for an idle process)."""
        total = 0
        for pid in self.processes():
            with contextlib.suppress(OSError):
                for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
                    with contextlib.suppress(OSError, IndexError, ValueError):
                        total += int((task / "schedstat").read_text().split()[0])
        return total


# ---- the peers ----------------------------------------------------------------------------------

class Peers:
    """The same two hosts without our client, for the peer programs."""

    OPENVPN_NET = ("10.8.0.1", "10.8.0.2")
    WG_NET = ("10.9.0.1", "10.9.0.2")
    WG_PORT = 51820

    def __init__(self, lab: netlab.Lab, relay: pathlib.Path):
        self.lab, self.relay = lab, relay
        self.b_namespace = lab.add_host("b", B_ADDRESS)
        self.sides = ((lab.client, A_ADDRESS, B_ADDRESS, 0), (self.b_namespace, B_ADDRESS, A_ADDRESS, 1))
        lab.start(self.b_namespace, *IPERF_SERVER, log="iperf-peer.log")

    def stop(self, processes: list) -> None:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, 15)
                process.wait(timeout=10)

    @contextlib.contextmanager
    def openvpn(self, cipher: Cipher) -> Iterator[str]:
        """A point-to-point OpenVPN over UDP with a static key, in user space (no data channel
        offload): the peer address of A's side is yielded."""
        key = self.lab.root / "openvpn.key"
        if not key.exists():
            netlab.run("openvpn", "--genkey", "secret", str(key))
        processes = []
        for namespace, local, remote, side in self.sides:
            mine, theirs = self.OPENVPN_NET[side], self.OPENVPN_NET[1 - side]
            processes.append(self.lab.start(
                namespace, "openvpn", "--dev", "tun0", "--proto", "udp", "--local", local, "--remote", remote,
                "--ifconfig", mine, theirs, "--secret", str(key), str(side), "--cipher", cipher.openvpn,
                "--auth", "SHA1", "--disable-dco", "--tun-mtu", "1500", "--verb", "1",
                log=f"openvpn-{side}.log"))
        try:
            if not wait_until(lambda: answers(self.lab.client, self.OPENVPN_NET[1]), timeout=20, step=0.5):
                raise RuntimeError("no ping through OpenVPN: " + (self.lab.root / "openvpn-0.log").read_text())
            yield self.OPENVPN_NET[1]
        finally:
            self.stop(processes)

    @contextlib.contextmanager
    def wireguard(self) -> Iterator[str]:
        keys = []
        for _ in self.sides:
            private = netlab.run("wg", "genkey").stdout.strip()
            public = netlab.run("wg", "pubkey", input=private).stdout.strip()
            keys.append((private, public))
        # Its control socket lies in /var/run, which every namespace shares: names of this lab's own.
        devices = [f"{self.lab.prefix}g{side}" for *_, side in self.sides]
        processes = []
        for namespace, local, remote, side in self.sides:
            device = devices[side]
            # Without this it declines to run where the kernel has its own WireGuard.
            env = {**os.environ, "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1"}
            processes.append(self.lab.start(namespace, "wireguard-go", "-f", device, env=env, log=f"wg-{side}.log"))
        try:
            for namespace, local, remote, side in self.sides:
                device = devices[side]
                if not wait_until(lambda: namespace.run("ip", "link", "show", device, check=False).returncode == 0):
                    raise RuntimeError("wireguard-go made no device: " + (self.lab.root / f"wg-{side}.log").read_text())
                private = self.lab.root / f"wg-{side}.key"
                private.write_text(keys[side][0] + "\n")
                namespace.run("wg", "set", device, "private-key", str(private), "listen-port", str(self.WG_PORT),
                              "peer", keys[1 - side][1], "allowed-ips", self.WG_NET[1 - side] + "/32",
                              "endpoint", f"{remote}:{self.WG_PORT}")
                namespace.ip("addr", "add", self.WG_NET[side] + "/24", "dev", device)
                namespace.ip("link", "set", device, "mtu", "1500", "up")
            if not wait_until(lambda: answers(self.lab.client, self.WG_NET[1]), timeout=20, step=0.5):
                raise RuntimeError("no ping through wireguard-go")
            yield self.WG_NET[1]
        finally:
            self.stop(processes)

    @contextlib.contextmanager
    def bare_relay(self) -> Iterator[str]:
        processes = [self.lab.start(namespace, str(self.relay), "eth0", log=f"relay-{side}.log")
                     for namespace, _, _, side in self.sides]
        try:
            for _, _, _, side in self.sides:
                log = self.lab.root / f"relay-{side}.log"
                if not wait_until(lambda: log.exists() and "relaying" in log.read_text()):
                    raise RuntimeError("bench_relay: " + log.read_text())
            yield B_ADDRESS
        finally:
            self.stop(processes)


# ---- the rows -----------------------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    name: str
    ours: float | None
    peer: float | None
    unit: str


def interleaved(runs: int, ours: Callable[[], float], peer: Callable[[], float] | None) -> tuple[float, float | None]:
    """ours, peer, ours, peer, ...: the median of each."""
    mine, theirs = [], []
    for _ in range(runs):
        mine.append(ours())
        if peer is not None:
            theirs.append(peer())
    return median(mine), (median(theirs) if peer is not None else None)


def idle_rows(ours: Ours, settings: Settings) -> list[Row]:
    """Memory and processor use of an idle tunnel, before any bulk traffic goes through it."""
    rows = ours.memory().rows("memory_idle")
    before, started = ours.cpu_ns(), time.monotonic()
    with idle_trace(ours.processes(), settings.idle_trace):
        time.sleep(settings.idle_seconds)
    used, elapsed = ours.cpu_ns() - before, time.monotonic() - started
    rows.append(Row("cpu_idle", round(100 * used / 1e9 / elapsed, 3), None, "% of a core"))
    return rows


# strace writes its summary at SIGINT and then dies of that signal (Popen's returncode); a summary
# of no lines is an idle process's.
STRACE_INTERRUPTED = -signal.SIGINT
STRACE_ATTACH_SECONDS = 10.0


def traced_by(pid: int) -> int:
    """The process that traces `pid` (0 for none, or when it has ended)."""
    try:
        status = pathlib.Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0
    found = re.search(r"^TracerPid:\s*(\d+)", status, re.MULTILINE)
    return int(found.group(1)) if found else 0


@dataclasses.dataclass
class Tracer:
    process: subprocess.Popen
    pid: int
    summary: pathlib.Path


@contextlib.contextmanager
def idle_trace(pids: list[int], folder: pathlib.Path | None) -> Iterator[None]:
    """With a folder: the system calls of every thread of each process while the block runs,
    counted by `strace -c -f` into NAME-PID.txt there (a traced thread runs slower: the processor
    row of such a run does not count). The block starts once each strace has attached; a strace
    that fails, or leaves no summary, is reported."""
    if folder is None:
        yield
        return
    folder.mkdir(parents=True, exist_ok=True)
    tracers: list[Tracer] = []
    try:
        for pid in pids:
            try:
                name = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                continue  # the process has ended
            summary = folder / f"{name}-{pid}.txt"
            summary.unlink(missing_ok=True)
            tracers.append(Tracer(subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", str(summary), "-p", str(pid)],
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True),
                                  pid, summary))
        for tracer in tracers:
            def settled(tracer: Tracer = tracer) -> bool:
                return tracer.process.poll() is not None or traced_by(tracer.pid) == tracer.process.pid
            wait_until(settled, STRACE_ATTACH_SECONDS)
            if tracer.process.poll() is None and traced_by(tracer.pid) != tracer.process.pid:
                print(f"bench: strace of process {tracer.pid} did not attach", file=sys.stderr)
        yield
    finally:
        for tracer in tracers:
            if tracer.process.poll() is None:
                tracer.process.send_signal(signal.SIGINT)  # strace writes its summary at SIGINT
        for tracer in tracers:
            try:
                _, errors = tracer.process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                # Killed, so that it lets go of its process; that process has no summary.
                tracer.process.kill()
                _, errors = tracer.process.communicate()
                print(f"bench: strace of process {tracer.pid} did not end; killed", file=sys.stderr)
                continue
            if tracer.process.returncode not in (0, STRACE_INTERRUPTED) or not tracer.summary.exists():
                print(f"bench: strace of process {tracer.pid} failed (status {tracer.process.returncode},"
                      f" {'a' if tracer.summary.exists() else 'no'} summary): {errors.strip()}", file=sys.stderr)


def rtt_row(ours: Ours, peers: Peers, settings: Settings) -> Row:
    def ours_rtt() -> float:
        return rtt_ms(ours.lab.client, B_ADDRESS, settings.pings)

    def wg_rtt() -> float:
        with peers.wireguard() as address:
            return rtt_ms(peers.lab.client, address, settings.pings)

    return Row("rtt_vs_wireguard_go", *interleaved(settings.runs, ours_rtt, wg_rtt), "ms")


def rtt_rows_with_baseline(ours: Ours, baseline: Ours, peers: Peers, settings: Settings) -> list[Row]:
    """The round trip of another build's instances too, in the same turns: baseline, ours, peer,
    baseline, ours, peer, ..., so that a change is compared under the same load."""
    mine, theirs, before = [], [], []
    for _ in range(settings.runs):
        before.append(rtt_ms(baseline.lab.client, B_ADDRESS, settings.pings))
        mine.append(rtt_ms(ours.lab.client, B_ADDRESS, settings.pings))
        with peers.wireguard() as address:
            theirs.append(rtt_ms(peers.lab.client, address, settings.pings))
    return [Row("rtt_vs_wireguard_go", median(mine), median(theirs), "ms"),
            Row("rtt_baseline_vs_wireguard_go", median(before), median(theirs), "ms")]


def loaded_rows(ours: Ours, stage: pathlib.Path, settings: Settings) -> list[Row]:
    """One flow with many tunnels loaded against one flow with a single tunnel, interleaved: a
    second pair of instances, in a lab of its own wired alike, keeps the single tunnel, since
    loading and removing the others between flows would take longer than the flows."""
    with netlab.Lab(gateway=False) as single_lab:
        single = Ours(single_lab, stage)
        try:
            single.start()
            with ours.tunnel(AES), single.tunnel(AES):
                ours.load_tunnels(settings.load_tunnels - 1)
                loaded, one = interleaved(settings.runs, lambda: slower_direction(ours.lab.client, B_ADDRESS, settings),
                                          lambda: slower_direction(single.lab.client, B_ADDRESS, settings))
                return [Row(f"tunnels_{settings.load_tunnels}_vs_1", loaded, one, "Mbit/s"),
                        *ours.memory().rows("memory_loaded_tunnels")]
        finally:
            single.close()


def throughput_rows(ours: Ours, peers: Peers, stage: pathlib.Path, settings: Settings) -> list[Row]:
    rows = []
    a, b = ours.lab.client, peers.lab.client
    with ours.tunnel(AES):
        rows += idle_rows(ours, settings)

        def ours_aes() -> float:
            return slower_direction(a, B_ADDRESS, settings)

        def openvpn_aes() -> float:
            with peers.openvpn(AES) as address:
                return slower_direction(b, address, settings)

        def wg() -> float:
            with peers.wireguard() as address:
                return slower_direction(b, address, settings)

        peak = [Memory(0.0, 0.0)]

        def ours_aes_sampled() -> float:
            # Memory under load: its largest value while the flow runs.
            done = [False]

            def sample() -> None:
                while not done[0]:
                    peak[0] = peak[0].peak(ours.memory())
                    time.sleep(0.2)

            sampler = threading.Thread(target=sample)
            sampler.start()
            try:
                return ours_aes()
            finally:
                done[0] = True
                sampler.join()

        rows.append(Row("aes_vs_openvpn", *interleaved(settings.runs, ours_aes_sampled, openvpn_aes), "Mbit/s"))
        rows += peak[0].rows("memory_load")
        rows.append(Row("aes_vs_wireguard_go", *interleaved(settings.runs, ours_aes, wg), "Mbit/s"))
        rows.append(rtt_row(ours, peers, settings))

    rows += loaded_rows(ours, stage, settings)

    with ours.tunnel(DES3):
        def ours_3des() -> float:
            return slower_direction(a, B_ADDRESS, settings)

        def openvpn_3des() -> float:
            with peers.openvpn(DES3) as address:
                return slower_direction(b, address, settings)

        rows.append(Row("3des_vs_openvpn", *interleaved(settings.runs, ours_3des, openvpn_3des), "Mbit/s"))

    def clear() -> float:
        return slower_direction(a, B_ADDRESS, settings)

    def relay() -> float:
        with peers.bare_relay() as address:
            return slower_direction(b, address, settings)

    rows.append(Row("clear_vs_relay", *interleaved(settings.runs, clear, relay), "Mbit/s"))
    return rows


def baseline_rows(ours: Ours, peers: Peers, stage: pathlib.Path, settings: Settings) -> list[Row]:
    """The idle rows and the round trip, with a second pair of instances from another build in a
    lab of its own."""
    with netlab.Lab(gateway=False) as baseline_lab:
        baseline = Ours(baseline_lab, stage)
        try:
            baseline.start()
            with ours.tunnel(AES), baseline.tunnel(AES):
                return idle_rows(ours, settings) + rtt_rows_with_baseline(ours, baseline, peers, settings)
        finally:
            baseline.close()


def compared_rows(ours: Ours, peers: Peers, settings: Settings, groups: set[str],
                  baseline_stage: pathlib.Path | None) -> list[Row]:
    """The AES row against OpenVPN (group aes) and the clear row against the relay (group clear)
    alone; with another build's stage, its own pair of instances, in a lab of its own, runs in
    the same turns (baseline, ours, peer, ...), in rows named ..._baseline_vs_...: a change
    compared under the same load."""
    with contextlib.ExitStack() as stack:
        pairs = [("", ours)]
        if baseline_stage is not None:
            baseline_lab = stack.enter_context(netlab.Lab(gateway=False))
            baseline = Ours(baseline_lab, baseline_stage)
            stack.callback(baseline.close)
            baseline.start()
            pairs.insert(0, ("_baseline", baseline))

        def turns(name: str, peer: Callable[[], float]) -> list[Row]:
            results: dict[str, list[float]] = {suffix: [] for suffix, _ in pairs}
            theirs = []
            for _ in range(settings.runs):
                for suffix, pair in pairs:
                    results[suffix].append(slower_direction(pair.lab.client, B_ADDRESS, settings))
                theirs.append(peer())
            first, _, rest = name.partition("_vs_")
            return [Row(f"{first}{suffix}_vs_{rest}", median(results[suffix]), median(theirs), "Mbit/s")
                    for suffix, _ in pairs]

        rows = []
        if "aes" in groups:
            with contextlib.ExitStack() as tunnels:
                for _, pair in pairs:
                    tunnels.enter_context(pair.tunnel(AES))

                def openvpn_aes() -> float:
                    with peers.openvpn(AES) as address:
                        return slower_direction(peers.lab.client, address, settings)

                rows += turns("aes_vs_openvpn", openvpn_aes)
        if "clear" in groups:
            def relay() -> float:
                with peers.bare_relay() as address:
                    return slower_direction(peers.lab.client, address, settings)

            rows += turns("clear_vs_relay", relay)
        return rows


def connect_row(stage: pathlib.Path, settings: Settings) -> Row:
    """From the API library's connect to the first packet that comes back through the negotiated
    tunnel, against the scripted gateway, which plays the maker's own gateway (a login, pushed
    DNS servers and tunnel) with our data path behind it. The client is a whole installation: the
    driver, the service and every daemon, and the example program on the API library run by an
    account of the client's group. Each run in a lab of its own, so that no state is left over
    from the run before."""
    import test_vantaapi as api
    from scripted_gateway import ScriptedGateway, make_profiles

    times = []
    for _ in range(settings.runs):
        with netlab.Lab(gateway=False) as lab:
            pki = lab.root / "pki-gateway"
            pki.mkdir()
            script = api.config.gateway_script(make_profiles(pki)[0], api.XAUTH_SCRIPT) \
                + f"protect {CONNECT_NET}\ndatapath\n"
            with ScriptedGateway(lab, stage, script, protected_host=True) as gateway:
                gateway.start(datapath=True)
                api.ensure_account()
                client = api.Client(lab, stage)
                try:
                    with open(client.install / "registry.cf", "a") as registry:
                        registry.write(REGISTRY)
                    client.start()
                    times.append(first_packet(lab, client, gateway))
                finally:
                    client.close()
    return Row("connect_to_first_packet", round(median(times), 3), None, "s")


def first_packet(lab: netlab.Lab, client, gateway) -> float:
    """Pings to the gateway's inner address run from before the connect; the capture on the
    bridge stamps the gateway's first ESP packet towards the client. The connect starts when the
    example has defined its gateway (its last step before the library's connect)."""
    import test_vantaapi as api
    from scripted_gateway import INNER_ADDRESS

    capture_log = lab.root / "first-packet.log"
    capture = lab.start(lab.wire, "tcpdump", "-l", "-n", "-tt", "-i", "br0", "-c", "1",
                        f"esp and src {netlab.GATEWAY_ADDRESS}", log=capture_log.name)
    if not wait_until(lambda: capture_log.exists() and "listening" in capture_log.read_text(), timeout=10):
        raise RuntimeError("tcpdump did not start")
    pings = lab.start(lab.client, "ping", "-i", "0.01", "-W", "1", INNER_ADDRESS, log="first-pings.log")
    release = client.home / "release"
    example = client.example("--own-line", "--user", api.config.USER, "--user-password", api.config.PASSWORD,
                             "--hold", "60", "--hold-file", str(release))
    output, start = "", None
    try:
        for line in example.stdout:
            output += line
            if line.startswith("gateway: "):
                start = time.time()
            if line.startswith("holding") or line.startswith("connect: "):
                break
        log = lambda: output + client.logs() + "\ngateway:\n" + gateway.output()  # noqa: E731
        if start is None or api.results(output).get("connect") != "0":
            raise RuntimeError("connect: " + log())
        if not wait_until(lambda: re.search(r"^(\d+\.\d+) ", capture_log.read_text(), re.M), timeout=20):
            raise RuntimeError("no ESP packet came back: " + capture_log.read_text() + log())
        return float(re.search(r"^(\d+\.\d+) ", capture_log.read_text(), re.M).group(1)) - start
    finally:
        release.touch()
        with contextlib.suppress(subprocess.TimeoutExpired):
            example.communicate(timeout=60)
        if example.poll() is None:
            os.killpg(example.pid, 15)
            example.wait(timeout=10)
        for process in (pings, capture):
            if process.poll() is None:
                os.killpg(process.pid, 15)
                process.wait(timeout=10)


def table(rows: list[Row]) -> str:
    def shown(row: Row, value: float | None) -> str:
        if value is None:
            return "-"
        return f"{value:.3f}" if row.unit in ("ms", "s") or row.unit.startswith("%") else f"{value:.1f}"

    lines = [f"{'name':<30}{'ours':>10}{'peer':>10}  {'unit':<16}{'ratio':>7}"]
    for row in rows:
        ratio = f"{row.ours / row.peer:.2f}" if row.ours and row.peer else ""
        lines.append(f"{row.name:<30}{shown(row, row.ours):>10}{shown(row, row.peer):>10}  {row.unit:<16}{ratio:>7}")
    return "\n".join(lines)


GROUPS = ("tunnel", "connect", "rtt", "aes", "clear")
ALONE = {"rtt", "aes", "clear"}  # rows that tunnel has too, run alone to compare a change


def refused_options(groups: set[str], baseline: bool, tracing: bool) -> str | None:
    """Why these groups and options cannot run as asked, or None: nothing asked for is dropped."""
    if unknown := groups - set(GROUPS):
        return f"--only: no group {', '.join(sorted(unknown))} (groups: {', '.join(GROUPS)})"
    if "tunnel" in groups and groups & ALONE:
        return f"--only: tunnel has the {', '.join(sorted(groups & ALONE))} rows already"
    if "rtt" in groups and groups & {"aes", "clear"}:
        return "--only: rtt runs apart from aes and clear"
    if baseline and not groups & ALONE:
        return "--baseline goes with --only rtt, aes or clear"
    if tracing and not groups & {"tunnel", "rtt"}:
        return "--idle-trace needs the idle rows: --only tunnel or rtt"
    if tracing and shutil.which("strace") is None:
        return "--idle-trace needs strace (apt-get install strace)"
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stage", type=pathlib.Path, required=True)
    parser.add_argument("--relay", type=pathlib.Path, required=True)
    parser.add_argument("--output", type=pathlib.Path, default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--short", action="store_true",
                        help="a second a row, one run and a few tunnels: checks only that the harness works")
    parser.add_argument("--only", default="",
                        help="comma-separated groups: tunnel, connect, rtt (the idle rows and the round trip"
                             " alone), aes (the AES row against OpenVPN alone) or clear (the clear row against"
                             " the relay alone)")
    parser.add_argument("--idle-trace", type=pathlib.Path, default=None,
                        help="a folder for the system calls of each process during the idle window"
                             " (strace -c -f); that run's cpu_idle is not a figure")
    parser.add_argument("--baseline", type=pathlib.Path, default=None,
                        help="with --only rtt, aes or clear: the stage directory of another build, whose"
                             " figures are measured in the same turns")
    args = parser.parse_args()
    groups = set(filter(None, args.only.split(","))) or {"tunnel", "connect"}
    refused = refused_options(groups, args.baseline is not None, args.idle_trace is not None)
    if refused:
        parser.error(refused)
    if os.geteuid() != 0:
        print("bench: needs root, for its network namespaces", file=sys.stderr)
        return 2
    short = args.short or os.environ.get("KORVELL_BENCH_SHORT") == "1"
    settings = Settings(runs=1 if short else args.runs, seconds=1 if short else args.seconds,
                        load_tunnels=10 if short else 1000, idle_seconds=1 if short else 30,
                        pings=3 if short else 20, short=short, idle_trace=args.idle_trace)
    stage = args.stage.resolve()
    rows: list[Row] = []
    if groups & {"tunnel", "rtt", "aes", "clear"}:
        with netlab.Lab(gateway=False) as ours_lab, netlab.Lab(gateway=False) as peer_lab:
            ours = Ours(ours_lab, stage)
            try:
                ours.start()
                peers = Peers(peer_lab, args.relay.resolve())
                if "tunnel" in groups:
                    rows += throughput_rows(ours, peers, stage, settings)
                elif groups & {"aes", "clear"}:
                    rows += compared_rows(ours, peers, settings, groups,
                                          args.baseline.resolve() if args.baseline else None)
                elif args.baseline is None:
                    with ours.tunnel(AES):
                        rows += idle_rows(ours, settings) + [rtt_row(ours, peers, settings)]
                else:
                    rows += baseline_rows(ours, peers, args.baseline.resolve(), settings)
            finally:
                ours.close()
    if "connect" in groups:
        rows.append(connect_row(stage, settings))
    print(table(rows))
    if args.output:
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(json.dumps([dataclasses.asdict(row) for row in rows], indent=1) + "\n")
        if not well_formed(json.loads(args.output.read_text())):
            print(f"bench: {args.output} is not a list of rows", file=sys.stderr)
            return 1
    return 0


def well_formed(rows: object) -> bool:
    """A list of {"name", "ours", "peer", "unit"}: a name and a unit, ours a number, peer a number
    or null."""
    def number(value: object) -> bool:
        return isinstance(value, (int, float)) and not isinstance(value, bool) and value == value

    return isinstance(rows, list) and bool(rows) and all(
        isinstance(row, dict) and set(row) == {"name", "ours", "peer", "unit"} and isinstance(row["name"], str)
        and isinstance(row["unit"], str) and number(row["ours"]) and (row["peer"] is None or number(row["peer"]))
        for row in rows)


if __name__ == "__main__":
    sys.exit(main())
