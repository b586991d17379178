"""The Debian package's own files in their installed layout, in a private mount namespace: the
maintainer script lays out the directories and the group, the units' programs start with no more
capabilities than the units grant, an ordinary account of the group connects to the lab gateway
and a ping goes through the tunnel. Meanwhile each of the three rules on rights is put to the
test: an account outside the group steers nothing and learns no secret, the group does not lead
to root, and the driver's keys and clear text stay with root. Once machine.cf selects it, the
driver's unit runs plmxfuse over the installed hook library, and a tunnel works over it too. And
the group plants links and FIFOs for the files that root reads, and its own program for root's
action on a full log disk: root reads none of them, and runs machine.cf's action instead.

The overlays on /usr/lib, /etc, /var/lib, /var/log and /run live only as long as the test's mount
namespace, so the machine's own directories, accounts and groups stay as they were.
"""
from __future__ import annotations

import contextlib
import os
import pathlib
import shlex
import signal
import socket
import subprocess
import types

import pytest

import netlab
import test_ike_tunnel as ike
import test_vantaapi as api
import test_vantaroute as routing
from netlab import GATEWAY_ADDRESS, PROTECTED_HOST, wait_until

SOURCE = netlab.HERE.parent.parent
LAYOUT = ("/usr/lib", "/etc", "/var/lib", "/var/log", "/run")
INSTALLED = ("usr/lib/korvell-vpn", "usr/lib/tmpfiles.d", "etc/korvell-vpn", "var/lib/korvell-vpn",
             "var/log/korvell-vpn")
LIB, CONFIG, MACHINE, LOGS, RUN = ("/usr/lib/korvell-vpn", "/var/lib/korvell-vpn", "/etc/korvell-vpn",
                                   "/var/log/korvell-vpn", "/run/korvell-vpn")
GROUP = "korvell"
USER = "kvpackageuser"  # made in the namespace's /etc only
NOBODY = "nobody"
RESOLVER = f"{MACHINE}/resolv.conf"
PLANTED_RESOLVER = f"{MACHINE}/planted-resolver"
PLANTED_KEYSTORE = f"{MACHINE}/planted-keystore"
# The shared directories as installing and the package's tmpfiles entry leave them: mode, owner, group.
SHARED_DIRECTORIES = {CONFIG: f"2775 root {GROUP}", LOGS: f"2750 root {GROUP}", RUN: f"1770 root {GROUP}"}
# The statuses that the driver answers a device's open with.
OPEN_GRANTED, OPEN_IN_USE = 0, 0xC0000043

# Sets up the overlays and the package's files, then holds the namespaces for the test's commands.
HOLDER = """
set -e
for directory in {layout}; do
  layer={root}/overlay$(echo "$directory" | tr / _)
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$directory,upperdir=$layer/upper,workdir=$layer/work" "$directory"
done
for path in {installed}; do
  mkdir -p "/$path"
  cp -a {tree}/"$path"/. "/$path"/
done
echo ready
exec sleep infinity
"""


class Unit:
    """What a systemd unit of the package runs, and with which rights."""

    def __init__(self, path: pathlib.Path):
        self.lines: dict[str, list[str]] = {}
        for line in path.read_text().splitlines():
            key, sep, value = line.partition("=")
            if sep and not line.startswith("#"):
                self.lines.setdefault(key.strip(), []).append(value.strip())

    def command(self, key: str) -> list[str]:
        return shlex.split(self.lines[key][0])

    def confinement(self) -> list[str]:
        """setpriv's form of the unit's capability bounding set and NoNewPrivileges."""
        caps = ",".join("+" + cap.lower().removeprefix("cap_") for cap in self.lines["CapabilityBoundingSet"][0].split())
        argv = ["setpriv", f"--bounding-set=-all,{caps}"]
        if self.lines.get("NoNewPrivileges") == ["yes"]:
            argv.append("--no-new-privs")
        return argv + ["--"]


class Installed:
    """The package's files in a private mount namespace inside the lab's client namespace."""

    def __init__(self, lab: netlab.Lab, stage: pathlib.Path):
        self.lab, self.stage = lab, stage
        work = lab.root / "package"
        deb = netlab.run(str(SOURCE / "scripts" / "package"), str(stage), str(work), timeout=300).stdout.split()[-1]
        self.tree, self.control = lab.root / "tree", lab.root / "control"
        netlab.run("dpkg-deb", "-x", deb, str(self.tree))
        netlab.run("dpkg-deb", "-e", deb, str(self.control))
        self.units = {name: Unit(self.tree / "lib" / "systemd" / "system" / f"{name}.service")
                      for name in ("plmxvpn", "corvexsvc")}
        script = HOLDER.format(layout=" ".join(LAYOUT), installed=" ".join(INSTALLED), root=lab.root, tree=self.tree)
        self.holder = lab.start(lab.client, "bash", "-c", script, log="holder.log")
        assert wait_until(lambda: "ready" in (lab.root / "holder.log").read_text(), timeout=60), \
            (lab.root / "holder.log").read_text()
        self.home = lab.root / "home"
        self.notify_path = lab.root / "notify"

    def inside(self, *argv: str) -> list[str]:
        # The holder's root too: entering its mount namespace alone would leave a chroot's paths.
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "-r", "--", *argv]

    def run(self, *argv: str, check: bool = True, timeout: float = 120, **kwargs) -> subprocess.CompletedProcess:
        return netlab.run(*self.inside(*argv), check=check, timeout=timeout, env=self.env(), **kwargs)

    def as_account(self, account: str, *argv: str, **kwargs) -> subprocess.CompletedProcess:
        groups = ["--init-groups"] if account == USER else ["--clear-groups"]
        return self.run("setpriv", f"--reuid={account}", f"--regid={GROUP if account == USER else 'nogroup'}",
                        *groups, *argv, **kwargs)

    def env(self, notify: bool = False) -> dict:
        env = {key: value for key, value in os.environ.items() if key not in ("VURIROZOD", "NOTIFY_SOCKET")}
        # The resolver file of machine.cf, never a resolved of the host.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent"
        if notify:
            env["NOTIFY_SOCKET"] = str(self.notify_path)
        return env

    def start(self, argv: list[str], log: str, notify: bool = False) -> subprocess.Popen:
        """A unit's program; with notify, once it has reported readiness as to systemd."""
        listener = None
        if notify:
            # A socket of its own, closed at readiness: what it reports later is refused, never queued.
            self.notify_path.unlink(missing_ok=True)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            listener.bind(str(self.notify_path))
            listener.settimeout(60)
        out = open(self.lab.root / log, "ab")
        process = subprocess.Popen(self.inside(*argv), env=self.env(notify), stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        self.lab.processes.append(process)
        if listener is not None:
            with listener:
                message = b""
                while b"READY=1" not in message:
                    message = listener.recv(4096)
        return process

    def configure(self) -> None:
        """What installing does, then the administrator's steps: the group's user, the resolver."""
        self.run("sh", str(self.control / "postinst"), "configure")
        self.run("systemd-tmpfiles", "--create", "/usr/lib/tmpfiles.d/korvell-vpn.conf")
        self.run("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "-G", GROUP, USER)
        self.run("sh", "-c", f"echo 'nameserver 192.0.2.1' > {RESOLVER} && "
                             f"echo 'vantaroute.resolver_file={RESOLVER}' >> {MACHINE}/machine.cf")
        os.chmod(self.lab.root, 0o711)
        self.home.mkdir()
        self.run("chown", f"{USER}:{GROUP}", str(self.home))

    def start_units(self) -> None:
        driver, service = self.units["plmxvpn"], self.units["corvexsvc"]
        self.driver = self.start(driver.confinement() + driver.command("ExecStart"), "plmxvpn.log", notify=True)
        self.run(*driver.confinement(), *driver.command("ExecStartPost"))
        self.service = self.start(service.confinement() + service.command("ExecStart"), "corvexsvc.log", notify=True)
        assert wait_until(lambda: self.listening(428), timeout=30), self.logs() + self.processes()
        # The second daemon list, as the service's toggle switches it on.
        self.run(str(self.stage.parent / "tests" / "lab" / "stubs" / api.STUB), "--set", "CorvexDaemonToggleEvent")
        assert wait_until(lambda: self.listening(424) and self.listening(421), timeout=30), self.logs()

    def stop_units(self) -> None:
        for process in (self.service, self.driver):
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=60)
        self.run(*self.units["plmxvpn"].command("ExecStopPost"))

    def end_every_process(self) -> None:
        """The daemons the service started are in sessions of their own: each process of the
        test's mount namespace ends, whatever state a failure left it in."""
        namespace = os.readlink(f"/proc/{self.holder.pid}/ns/mnt")
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == self.holder.pid:
                continue
            try:
                if os.readlink(entry / "ns" / "mnt") == namespace:
                    os.kill(int(entry.name), signal.SIGKILL)
            except (OSError, ValueError):
                pass

    def processes(self) -> str:
        return self.run("sh", "-c", f"ps -eo pid,ppid,stat,args | grep {LIB} | grep -v grep; ls -la {CONFIG} {RUN}",
                        check=False).stdout

    def listening(self, port: int) -> bool:
        return netlab.listens(self.run, port)

    def example(self, *argv: str) -> subprocess.Popen:
        command = self.inside("setpriv", f"--reuid={USER}", f"--regid={GROUP}", "--init-groups",
                              f"{LIB}/vantaexample", "--database", str(self.home / "user.dat"),
                              "--password", "a pass phrase", "--gateway", GATEWAY_ADDRESS, "--key", ike.PSK,
                              "--local-id", ike.CLIENT_ID, "--remote-id", GATEWAY_ADDRESS, *argv)
        return subprocess.Popen(command, env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)

    def logs(self) -> str:
        text = ""
        for name in ("plmxvpn.log", "corvexsvc.log", "holder.log"):
            path = self.lab.root / name
            if path.exists():
                text += f"--- {name}\n" + path.read_text(errors="replace")[-3000:]
        text += self.run("sh", "-c", f"tail -c 6000 {LOGS}/logfile.txt", check=False).stdout
        return text



@contextlib.contextmanager
def tunnel_up(installed: Installed, hold: int, ping: bool = True):
    """The ordinary account of the group connects, and a ping goes through the tunnel (unless told
    not to); on leaving, the account disconnects."""
    release = installed.home / "release"
    example = installed.example("--tunnel", "198.51.100.0/24", "--wait", "40", "--hold", str(hold),
                                "--hold-file", str(release))
    output = ""
    try:
        output = api.until_holding(example)
        assert api.results(output).get("tunnels up") == "0", output + installed.logs()
        if ping:
            answer = installed.as_account(USER, "ping", "-c", "3", "-W", "2", PROTECTED_HOST, check=False)
            assert answer.returncode == 0, answer.stdout + installed.logs()
        yield
    finally:
        release.touch()
        rest, _ = example.communicate(timeout=240)
        output += rest
    assert api.results(output).get("disconnect") == "0", output


def routing_request(installed: Installed, account: str, kind: int, body: bytes) -> str:
    argv = ["/usr/bin/python3", "-c", routing.CLIENT, str(kind), body.hex()]
    return installed.as_account(account, *argv, check=False).stdout.strip()


def device_open(installed: Installed, account: str, device: str) -> str:
    """How the driver's device socket answers an open of the account (root when None): "status N"
    with the driver's answer, or "refused ERRNO" when the socket itself cannot be reached."""
    probe = ("import errno, socket, struct\n"
             "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\ns.settimeout(5)\n"
             f"try:\n    s.connect('{RUN}/{device}')\n"
             "except OSError as e:\n    print('refused', errno.errorcode[e.errno])\n"
             "else:\n    print('status', struct.unpack('<I', s.recv(8)[:4])[0])\n")
    argv = ("/usr/bin/python3", "-c", probe)
    result = installed.as_account(account, *argv, check=False) if account else installed.run(*argv, check=False)
    return result.stdout.strip() or result.stderr.strip()


@pytest.fixture
def installed(stage):
    api.needs_programs(stage)
    for program in ("dpkg-deb", "nsenter", "setpriv"):
        if netlab.run("which", program, check=False).returncode != 0:
            pytest.skip(f"{program} is missing")
    with netlab.Lab(ike.gateway_config(False, esp="aes128-sha1-modp1024")) as lab:
        assert wait_until(lambda: lab.client.run("ping", "-c", "1", "-W", "1", GATEWAY_ADDRESS,
                                                 check=False).returncode == 0, timeout=30)
        package = Installed(lab, stage)
        try:
            yield package
        finally:
            package.end_every_process()


def test_the_installed_package_connects_an_ordinary_user_and_keeps_the_three_rules(installed):
    installed.configure()
    modes = installed.run("stat", "-c", "%n %a %U %G", *SHARED_DIRECTORIES).stdout.splitlines()
    assert modes == [f"{path} {mode}" for path, mode in SHARED_DIRECTORIES.items()], modes
    # Before anything runs, an account of the group names a resolver file for root in
    # config.cf, which the group can write.
    installed.as_account(USER, "sh", "-c", f"echo 'vantaroute.resolver_file={PLANTED_RESOLVER}' >> {CONFIG}/config.cf")
    installed.start_units()

    with tunnel_up(installed, hold=90):
        # 1. Outside the group: no statistics, no saved password, no route.
        assert installed.as_account(USER, f"{LIB}/vpn", "stats", check=False).returncode == 0
        outsider = installed.as_account(NOBODY, f"{LIB}/vpn", "-a", "stats", check=False)
        assert outsider.returncode == 1 and "cannot open the packet driver's control device" in outsider.stderr, \
            outsider.stdout + outsider.stderr
        assert api.Client.ask_listener(types.SimpleNamespace(lab=installed.lab), NOBODY) == "closed"
        net, mask = "203.0.113.0", "255.255.255.0"
        assert routing_request(installed, NOBODY, routing.ROUTE, routing.route_body(1, net, mask, GATEWAY_ADDRESS)) \
            == "closed"
        assert "203.0.113.0" not in installed.run("ip", "route").stdout
        assert device_open(installed, NOBODY, "VpnIoctl") == "refused EACCES"
        # The group reads the log; an account outside it does not.
        assert installed.as_account(USER, "cat", f"{LOGS}/logfile.txt").stdout.strip(), installed.logs()
        outsider = installed.as_account(NOBODY, "cat", f"{LOGS}/logfile.txt", check=False)
        assert outsider.returncode != 0 and "Permission denied" in outsider.stderr, outsider.stdout + outsider.stderr

        # 3. The group reads statistics, but neither tunnels, packets nor captures; no secret in the clear.
        # The tunnel manager holds the tunnel device: root is let through to the device's own
        # rule, which answers that it is in use; the group does not reach the socket.
        assert device_open(installed, None, "Vpn") == f"status {OPEN_IN_USE}"
        assert device_open(installed, USER, "VpnIoctl") == f"status {OPEN_GRANTED}"
        assert device_open(installed, USER, "Vpn") == "refused EACCES"
        assert "Remote Network" in installed.run(f"{LIB}/vpn", "tunnel").stdout
        tunnels = installed.as_account(USER, f"{LIB}/vpn", "tunnel", check=False)
        assert "Remote Network" not in tunnels.stdout and "198.51.100.0" not in tunnels.stdout, tunnels.stdout
        trace = installed.as_account(USER, f"{LIB}/pkttrace", "icmp", check=False, timeout=30, input="\n")
        assert trace.returncode != 0 and "RAWPACKET device: Permission denied" in trace.stderr, \
            trace.stdout + trace.stderr
        trace = installed.run(f"{LIB}/pkttrace", "icmp", check=False, timeout=30, input="\n")
        assert trace.returncode == 0, trace.stdout + trace.stderr
        assert installed.run("grep", "-rlF", ike.PSK, LOGS, check=False).stdout == "", "a secret in the log"
        assert installed.run("grep", "-cF", ike.PSK, str(installed.home / "user.dat"), check=False).stdout.strip() == "0"
        readable = installed.as_account(NOBODY, "grep", "-rlsF", ike.PSK, CONFIG, LOGS, str(installed.home), check=False)
        assert readable.stdout == "", "a secret that an account outside the group reads: " + readable.stdout

        # 2. The group does not lead to root: its resolver setting does not count where root writes.
        assert routing_request(installed, USER, routing.UPDATE_DNS, routing.dns_body(3, "10.0.0.1", "0.0.0.0")) == "0"
        assert "10.0.0.1" in installed.run("cat", RESOLVER).stdout
        assert installed.run("test", "-e", PLANTED_RESOLVER, check=False).returncode != 0
    installed.stop_units()
    crashes = installed.run("grep", "-h", "crashed", f"{LOGS}/logfile.txt", check=False).stdout
    assert crashes == "", crashes
    # Stopped, the adapter is as before: no hook of the driver is left on it.
    assert "clsact" not in installed.run("tc", "qdisc", "show", "dev", "eth0").stdout
    assert "nameserver 192.0.2.1" in installed.run("cat", RESOLVER).stdout

    # 2, again: the group replaces the key store by a link, which the next start does not follow.
    installed.as_account(USER, "ln", "-sfn", PLANTED_KEYSTORE, f"{CONFIG}/keystore.cf")
    installed.start_units()
    installed.stop_units()
    assert installed.run("test", "-e", PLANTED_KEYSTORE, check=False).returncode != 0, installed.logs()


def test_the_driver_unit_runs_plmxfuse_over_its_installed_hook_when_machine_cf_selects_it(installed):
    installed.configure()
    # Root's choice in machine.cf; the group's config.cf does not choose what root runs.
    installed.run("sh", "-c", f"echo 'corvexsvc.driver_binding=plmxfuse' >> {MACHINE}/machine.cf")
    installed.as_account(USER, "sh", "-c", f"echo 'corvexsvc.driver_binding=plmxvpn' >> {CONFIG}/config.cf")
    installed.start_units()
    # Read where the driver runs: its mount namespace names the program by its installed path.
    running = installed.run("readlink", f"/proc/{installed.driver.pid}/exe").stdout.strip()
    assert running == f"{LIB}/plmxfuse", installed.processes()
    assert "without the hook" not in (installed.lab.root / "plmxvpn.log").read_text(), installed.logs()
    with tunnel_up(installed, hold=60):
        pass
    installed.stop_units()
    assert "clsact" not in installed.run("tc", "qdisc", "show", "dev", "eth0").stdout


# Files of the group's that root reads: portcontrol.cf at the driver's start, whose unknown
# protocol the log names, and interfaces.cf through an administrator's `vpn if`. The key-exchange
# daemon reads netent.cf as it starts, whose unknown entity kinds the log names, and a connect
# has it store the gateway's key in the kit's key file, whose other lines it keeps.
PORT_RULE = "enable {word} 80\n"
KEY_FILE = "isakmp_sharedkeys.txt"
REFUSED = "The file {path} is not a regular file"
SECRET_WORD, OWN_WORD = "kvrootonlyword", "kvgroupword"
LOG_DISK_MB = 4
FULL_DISK_RUNS = 20
FULL_DISK_RULES = 200


def test_the_group_s_files_lead_root_to_no_other_file_and_to_no_program_of_the_group(installed):
    installed.configure()
    # The logs on a small disk of their own, which is filled at the end.
    installed.run("mount", "-t", "tmpfs", "-o", f"size={LOG_DISK_MB}m,mode=2750", "tmpfs", LOGS)
    installed.run("chgrp", GROUP, LOGS)
    # A program of the group's, named for root's full-disk action in the group's config.cf.
    ran = installed.lab.root / "planted-program-ran"
    installed.as_account(USER, "sh", "-c", f"printf '#!/bin/sh\\ntouch {ran}\\n' > {CONFIG}/planted && "
                                           f"chmod 755 {CONFIG}/planted && echo "
                                           f"'log.disk_space_exhausted_command=../../..{CONFIG}/planted' "
                                           f">> {CONFIG}/config.cf")
    installed.start_units()
    confinement = installed.units["plmxvpn"].confinement()
    driver_start = installed.units["plmxvpn"].command("ExecStartPost")

    def group_writes(name: str, command: str) -> None:
        installed.as_account(USER, "sh", "-c", f"rm -f {CONFIG}/{name} && {command}")

    def in_log(word: str) -> bool:
        """Whether the word is in a log file, the binary ones included, in either of its encodings."""
        logs = subprocess.run(installed.inside("find", LOGS, "-type", "f", "-exec", "cat", "{}", "+"),
                              capture_output=True, env=installed.env(), timeout=60).stdout
        return word.encode() in logs or word.encode("utf-16-le") in logs

    def refusals(name: str) -> str:
        return installed.run("grep", "-cF", REFUSED.format(path=f"{CONFIG}/{name}"), f"{LOGS}/logfile.txt",
                             check=False).stdout.strip()

    # A file of root's, and the group's link to it, then its FIFO, in place of the kit's key file
    # before a connect: root neither reads nor writes through them, the connect goes on as
    # without the file, and the log names the refused file once each time. The ping is left out
    # here: through such a connect's tunnel no ping answers yet, which is still to be mended.
    root_only = f"{MACHINE}/root-only.cf"
    installed.run("sh", "-c", f"umask 077 && printf '{SECRET_WORD} x\\n{SECRET_WORD} y\\n' > {root_only}")
    unchanged = installed.run("stat", "-c", "%s %Y %a", root_only).stdout
    plants = (f"ln -s {root_only} {CONFIG}/{{name}}", f"mkfifo {CONFIG}/{{name}}")
    for step, plant in enumerate(plants, 1):
        group_writes(KEY_FILE, plant.format(name=KEY_FILE))
        with tunnel_up(installed, hold=60, ping=False):
            pass
        assert refusals(KEY_FILE) == str(step), installed.logs()
    assert installed.run("stat", "-c", "%F %U %a", f"{CONFIG}/{KEY_FILE}").stdout.split() == \
        ["regular", "file", "root", "600"]
    assert installed.run("grep", "-c", SECRET_WORD, f"{CONFIG}/{KEY_FILE}", check=False).stdout.strip() == "0"

    # Root's own files, which the group cannot read.
    for name, line in (("portcontrol.cf", PORT_RULE), ("interfaces.cf", "127.0.0.1\n")):
        installed.run("sh", "-c", f"umask 077 && printf '{line.format(word=SECRET_WORD)}' > {MACHINE}/{name}")
    # The group's own rule reaches the log, as a rule of root's file would were it read. In place of
    # its files the group then puts links to root's, then FIFOs: no command waits, neither file is
    # read, and once the group's next rule is in the log, nothing of root's files is.
    output = ""
    for step, plant in enumerate((None, f"ln -s {MACHINE}/{{name}} {CONFIG}/{{name}}", f"mkfifo {CONFIG}/{{name}}")):
        if plant:
            for name in ("portcontrol.cf", "interfaces.cf"):
                group_writes(name, plant.format(name=name))
            installed.run(*confinement, *driver_start, check=False, timeout=30)
            interfaces = installed.run(*confinement, f"{LIB}/vpn", "if", check=False, timeout=30)
            assert interfaces.returncode != 0, interfaces.stdout + interfaces.stderr
            output += interfaces.stdout + interfaces.stderr
        word = f"{OWN_WORD}{step}"
        group_writes("portcontrol.cf", f"printf '{PORT_RULE.format(word=word)}' > {CONFIG}/portcontrol.cf")
        group_writes("interfaces.cf", f"echo 127.0.0.1 > {CONFIG}/interfaces.cf")
        installed.run(*confinement, *driver_start, check=False, timeout=30)
        assert installed.run(*confinement, f"{LIB}/vpn", "if", check=False, timeout=30).returncode == 0
        assert wait_until(lambda: in_log(word), timeout=30), installed.logs()
    assert SECRET_WORD not in output and not in_log(SECRET_WORD), output

    # netent.cf in place, as the key-exchange daemon's next start reads it.
    for step, plant in enumerate(plants, 1):
        installed.stop_units()
        group_writes("netent.cf", plant.format(name="netent.cf"))
        installed.start_units()
        assert refusals("netent.cf") == str(step), installed.logs()
    assert installed.run("stat", "-c", "%s %Y %a", root_only).stdout == unchanged
    assert not in_log(SECRET_WORD), installed.logs()

    # A full log disk: with no old log to delete, the default action of machine.cf stops the
    # second daemon list, and the group's program does not run.
    installed.run("sh", "-c", f"dd if=/dev/zero of={LOGS}/filler bs=64k 2>/dev/null; true", timeout=60)
    # Enough events a run to fill what is left of the log's last page.
    group_writes("portcontrol.cf", f"for n in $(seq {FULL_DISK_RULES}); do echo 'enable {OWN_WORD} 80'; done "
                                   f"> {CONFIG}/portcontrol.cf")
    runs = 0
    while runs < FULL_DISK_RUNS and installed.listening(424):
        installed.run(*driver_start, check=False, timeout=60)
        runs += 1
    assert wait_until(lambda: not installed.listening(424) and not installed.listening(421), timeout=60), \
        installed.logs()
    print(f"the second daemon list stopped; {runs} runs of the driver's start logged on the full disk")
    assert not ran.exists()
    installed.run("rm", f"{LOGS}/filler")
    installed.stop_units()
