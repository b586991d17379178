"""The service control daemon with stand-in daemons: start order, the wait for the log
service, the second list on two toggles, the stop, a restart after a kill, missing programs, and
the dial-up entries it keeps connected through a scripted NetworkManager."""
from __future__ import annotations

import grp
import json
import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

from netlab import Lab, wait_until
from logfiles import unfilled_slots

STUB = "lab_stub_daemon"
NM_STANDIN = pathlib.Path(__file__).resolve().parent.parent / "platform" / "nm_standin.py"
START_LIST = "@start /b logkeeper -mgtd\r\n# a comment\n@start /b \"%VURIROZOD%\\vantaroute.exe\" -mgtd\n"
PROXY_LIST = "@START /B tunmgrd\n@start /b ikehostd\n"


def stub_binary(stage: pathlib.Path) -> pathlib.Path:
    return stage.parent / "tests" / "lab" / "stubs" / STUB


class Service:
    """One corvexsvc in the lab's client namespace, over a private install directory."""

    def __init__(self, lab: Lab, stage: pathlib.Path, start_list: str = START_LIST, proxy_list: str = PROXY_LIST):
        self.lab = lab
        self.install = lab.install_dir(stage)
        for name in ("logkeeper", "vantaroute", "tunmgrd", "ikehostd", "statsd", "gorvakd", STUB):
            shutil.copy(stub_binary(stage), self.install / name)
        (self.install / "startgw.cmd").write_text(start_list)
        (self.install / "rstartgw.cmd").write_text(proxy_list)
        self.journal = lab.root / "journal"
        self.env = dict(os.environ, VURIROZOD=str(self.install), KORVELL_STUB_JOURNAL=str(self.journal),
                        KORVELL_STUB_READY_DELAY_MS="300")
        self.env.pop("NOTIFY_SOCKET", None)
        self.runs = 0

    def start(self) -> subprocess.Popen:
        self.runs += 1
        return self.lab.start(self.lab.client, str(self.install / "corvexsvc"), "-d", env=self.env,
                              log=f"corvexsvc-{self.runs}.log")

    def log(self, run: int | None = None) -> str:
        path = self.lab.root / f"corvexsvc-{run or self.runs}.log"
        return path.read_text() if path.exists() else ""

    def lines(self) -> list[tuple[str, int, str]]:
        if not self.journal.exists():
            return []
        return [(name, int(pid), what) for name, pid, what in
                (line.split() for line in self.journal.read_text().splitlines())]

    def noted(self, name: str, what: str) -> list[int]:
        return [pid for n, pid, w in self.lines() if n == name and w == what]

    def event(self, command: str, name: str) -> int:
        return self.lab.client.run(str(self.install / STUB), command, name, env=self.env, check=False).returncode

    def toggle(self) -> None:
        assert self.event("--set", "CorvexDaemonToggleEvent") == 0

    def running(self, name: str) -> list[int]:
        return [pid for pid in self.noted(name, "started") if alive(pid)]


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def lab():
    with Lab(gateway=False) as lab:
        yield lab


def test_starts_in_order_waits_for_the_log_service_toggles_the_second_list_and_stops_clean(lab, stage):
    service = Service(lab, stage)
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    order = [(name, what) for name, _pid, what in service.lines()]
    assert order == [("logkeeper", "started"), ("logkeeper", "ready"), ("vantaroute", "started")]

    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd") and service.running("ikehostd"), timeout=15), service.log()
    assert wait_until(lambda: service.event("--is-set", "CorvexDaemonStateEvent") == 0)

    service.toggle()
    assert wait_until(lambda: service.noted("tunmgrd", "ended") and service.noted("ikehostd", "ended"), timeout=15)
    # A daemon notes its end before it is gone; the service lowers the state once it has seen both go.
    assert wait_until(lambda: service.event("--is-set", "CorvexDaemonStateEvent") == 1), service.log()
    assert process.poll() is None and service.running("logkeeper") and service.running("vantaroute")

    started = [pid for _name, pid, what in service.lines() if what == "started"]
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0, service.log()
    assert not [pid for pid in started if alive(pid)]
    assert {name for name, _pid, what in service.lines() if what == "ended"} == {
        "logkeeper", "vantaroute", "tunmgrd", "ikehostd"}


def test_a_second_instance_reports_and_touches_no_event(lab, stage):
    service = Service(lab, stage)
    first = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    # The first instance made the key store for the group; the second one leaves it as it is.
    store = service.install / "keystore.cf"
    made = os.stat(store)
    assert stat.S_IMODE(made.st_mode) == 0o640
    try:
        assert made.st_gid == grp.getgrnam("korvell").gr_gid
    except KeyError:
        pass  # a machine without the group: root's group stays
    text = store.read_text()
    second = service.start()
    assert second.wait(timeout=30) != 0
    assert "already exists" in service.log(2)
    assert store.read_text() == text
    assert service.event("--is-set", "CorvexLogkeeperEvent") == 0
    assert service.event("--is-set", "CorvexServiceEvent") == 1
    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd"), timeout=15), service.log(1)
    assert first.poll() is None


def test_starts_again_at_once_after_everything_was_killed(lab, stage):
    service = Service(lab, stage)
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    service.toggle()
    assert wait_until(lambda: service.running("ikehostd"), timeout=15)
    victims = [process.pid] + [pid for _name, pid, what in service.lines() if what == "started"]
    for pid in victims:
        os.kill(pid, signal.SIGKILL)
    process.wait(timeout=10)
    assert wait_until(lambda: not [pid for pid in victims if alive(pid)])

    again = service.start()
    assert wait_until(lambda: len(service.noted("vantaroute", "started")) == 2, timeout=30), service.log()
    assert "already exists" not in service.log()
    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd"), timeout=15), service.log()
    os.kill(again.pid, signal.SIGTERM)
    assert again.wait(timeout=30) == 0


def test_the_daemons_never_get_the_service_managers_notification_socket(lab, stage):
    # Under the service manager the service reports on NOTIFY_SOCKET; what it starts must not.
    service = Service(lab, stage)
    address = lab.root / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(str(address))
        manager.settimeout(30)
        service.env["NOTIFY_SOCKET"] = str(address)
        process = service.start()
        messages = []
        while not any(b"READY=1" in message for message in messages):
            messages.append(manager.recv(4096))
        assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
        service.toggle()
        assert wait_until(lambda: service.running("tunmgrd") and service.running("ikehostd"), timeout=15)
        assert [name for name, _pid, what in service.lines() if what == "notify-socket"] == []
        os.kill(process.pid, signal.SIGTERM)
        assert process.wait(timeout=30) == 0, service.log()


def test_a_missing_program_of_the_start_list_stops_the_service_with_an_error(lab, stage):
    service = Service(lab, stage, start_list="@start /b logkeeper -mgtd\n@start /b nosuchdaemon -mgtd\n")
    process = service.start()
    assert process.wait(timeout=30) != 0
    assert "nosuchdaemon" in service.log()
    # The log service was created but never ran: it was ended while still held.
    assert not service.noted("logkeeper", "started")


def test_a_missing_program_of_the_second_list_is_reported_and_the_service_runs_on(lab, stage):
    service = Service(lab, stage, proxy_list="@start /b tunmgrd\n@start /b nosuchproxy\n")
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    service.toggle()
    assert wait_until(lambda: "Could not create proxy" in service.log(), timeout=15), service.log()
    assert service.event("--is-set", "CorvexDaemonStateEvent") == 1
    assert process.poll() is None and service.running("logkeeper")
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0
    assert not service.noted("tunmgrd", "started")


def test_a_proxy_that_does_not_stop_is_ended_with_the_statistics_daemon(lab, stage):
    # Managed, the proxy waits for the service event and ignores the switch.
    service = Service(lab, stage, start_list=START_LIST + "@start /b statsd -mgtd\n",
                      proxy_list="@start /b tunmgrd -mgtd\n")
    process = service.start()
    assert wait_until(lambda: service.noted("statsd", "started"), timeout=30), service.log()
    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd"), timeout=15)
    service.toggle()
    assert wait_until(lambda: not service.running("tunmgrd") and not service.running("statsd"), timeout=30)
    assert not service.noted("tunmgrd", "ended")  # ended at once, not by itself
    assert service.running("logkeeper") and service.running("vantaroute") and process.poll() is None
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0


def test_a_failed_start_ends_a_held_program_that_would_otherwise_be_spared(lab, stage):
    service = Service(lab, stage, start_list="@start /b gorvakd -mgtd\n@start /b nosuchdaemon -mgtd\n")
    process = service.start()
    assert process.wait(timeout=30) != 0, service.log()
    assert not service.noted("gorvakd", "started")


def test_with_the_real_log_service_its_events_reach_the_text_log(lab, stage):
    shipped = (stage / "startgw.cmd").read_text()
    assert "@start /b logkeeper -mgtd" in shipped
    service = Service(lab, stage, start_list=shipped + "@start /b vantaroute -mgtd\n")
    (service.install / "logkeeper").unlink()
    shutil.copy(stage / "logkeeper", service.install / "logkeeper")
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    assert "LogkeeperReadyEvent Signaled = TRUE" in service.log()
    service.toggle()
    text_log = service.install / "logfile.txt"
    assert wait_until(lambda: text_log.exists() and "second daemon list is being started" in text_log.read_text(),
                      timeout=15), service.log()
    assert not unfilled_slots(text_log.read_text()), unfilled_slots(text_log.read_text())
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0, service.log()
    assert not lab.client.run("pgrep", "-f", str(service.install / "logkeeper"), check=False).stdout.strip()


def allowed_processors(pid: int) -> str:
    with open(f"/proc/{pid}/status") as status:
        return next(line.split()[1] for line in status if line.startswith("Cpus_allowed_list"))


# A machine of one processor has nothing to pin to: the case cannot run there, and its skip stands.
@pytest.mark.may_skip
@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="pinning needs two processors")
def test_a_daemon_whose_smp_support_is_off_runs_on_one_processor(lab, stage):
    service = Service(lab, stage)
    (service.install / "config.cf").write_text("tunmgrd.smp_support=0\n")
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd") and service.running("ikehostd"), timeout=15)
    pinned = allowed_processors(service.running("tunmgrd")[0])
    assert pinned.isdigit(), pinned
    assert not allowed_processors(service.running("ikehostd")[0]).isdigit()
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0


def test_without_a_start_list_the_service_still_runs_and_switches_its_second_list(lab, stage):
    service = Service(lab, stage)
    (service.install / "startgw.cmd").unlink()
    process = service.start()
    assert wait_until(lambda: "Could not open" in service.log(), timeout=15), service.log()
    service.toggle()
    assert wait_until(lambda: service.running("tunmgrd"), timeout=15), service.log()
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0
    assert not service.running("tunmgrd")


def test_a_stop_request_during_the_start_is_never_lost(lab, stage):
    # The request is sent at moments spread over the service's start, before and after the
    # service object exists; every run must end, whatever moment it met.
    service = Service(lab, stage, start_list="", proxy_list="")
    for step in range(80):
        process = service.start()
        time.sleep(step * 0.00025)
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail(f"a stop request {step * 0.25} ms after the start was lost")


def test_a_second_list_without_programs_is_switched_on_and_off_like_any_other(lab, stage):
    service = Service(lab, stage, proxy_list="# nothing to start yet\n")
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    for state in (0, 1, 0):
        service.toggle()
        assert wait_until(lambda: service.event("--is-set", "CorvexDaemonStateEvent") == state), service.log()
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0, service.log()


def test_the_service_makes_the_second_bindings_events_and_hands_them_over(lab, stage):
    from test_driver import Driver
    service = Service(lab, stage)
    (service.install / "config.cf").write_text("corvexsvc.driver_binding=plmxfuse\n")
    # Without the driver the events cannot be handed over: the service starts nothing.
    lonely = service.start()
    assert lonely.wait(timeout=30) == 0, service.log()
    assert "Cannot contact driver" in service.log() and not service.lines()

    # Ready only a while after it starts, so that a new run is asked while it is not ready yet.
    driver = Driver(lab, service.install, startup_ms=1500, binding="plmxfuse")
    try:
        driver.start()
        process = service.start()
        handed = "Successfully transmitted Ring 0 event handles to driver."
        assert wait_until(lambda: handed in service.log(), timeout=30), service.log()
        # The driver signals the service's events: its first records wait for the log service.
        assert wait_until(lambda: service.event("--is-set", "VpnLoggingEvent") == 0), service.log()
        assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
        # A new run of the driver starts without them: the service hands them over again, once
        # the new run is ready.
        assert driver.signal(signal.SIGTERM) == 0
        driver.process = lab.start(lab.client, str(service.install / "plmxfuse"), env=driver.env(),
                                   log="plmxfuse-2.log")
        assert wait_until(lambda: service.log().count(handed) == 2, timeout=30), service.log()
        assert process.poll() is None
        os.kill(process.pid, signal.SIGTERM)
        assert process.wait(timeout=30) == 0, service.log()
        assert driver.process.poll() is None
    finally:
        if driver.process is not None and driver.process.poll() is None:
            driver.signal(signal.SIGTERM)
        driver.close()


class ScriptedNetworkManager:
    """The scripted NetworkManager of the platform tests on a bus of the lab's own, which the
    service takes for its system bus."""

    def __init__(self, lab: Lab, script: dict):
        socket_path = lab.root / "system_bus"
        self.address = f"unix:path={socket_path}"
        self.journal = lab.root / "nm-journal"
        lab.start(lab.client, "dbus-daemon", "--session", "--nofork", f"--address={self.address}",
                  log="dbus-daemon.log")
        assert wait_until(socket_path.exists), (lab.root / "dbus-daemon.log").read_text()
        (lab.root / "nm-script.json").write_text(json.dumps(script))
        lab.start(lab.client, sys.executable, str(NM_STANDIN), self.address, str(lab.root / "nm-script.json"),
                  str(self.journal), log="nm-standin.log")
        assert wait_until(lambda: "ready" in self.calls()), (lab.root / "nm-standin.log").read_text()
        self.lab = lab

    def calls(self) -> list[str]:
        return self.journal.read_text().splitlines() if self.journal.exists() else []

    def drop(self, entry: str) -> None:
        self.lab.client.run("dbus-send", f"--bus={self.address}", "--type=method_call", "--print-reply",
                            "--dest=org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                            "org.korvell.Test.Drop", f"string:{entry}")


def test_the_dial_up_entry_is_connected_before_the_daemons_run_and_redialled_after_a_drop(lab, stage):
    # Each step of the call takes half a second: the dial lasts three. Spare dials on the modem
    # that Mobile's call holds, and must leave it to Mobile.
    manager = ScriptedNetworkManager(lab, {"connections": [
        {"id": "Mobile", "type": "gsm", "number": "*99#", "password": "s3cret", "step": 500},
        {"id": "Spare", "type": "gsm", "password": "x", "device": "ttyUSB0"}]})
    service = Service(lab, stage)
    # With the service's trace, its log shows when it lets the daemons run.
    (service.install / "config.cf").write_text("ras.entry=Mobile,Spare\ncorvexsvc.debug=1\n")
    service.env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.address
    process = service.start()
    assert wait_until(lambda: service.noted("vantaroute", "started"), timeout=30), service.log()
    log = service.log()
    assert log.index("Dial-up connection Mobile is up.") < log.index("Starting logkeeper"), \
        "a daemon ran before the line was up:\n" + log
    assert "Dialling Mobile on ttyUSB0, number *99#." in service.log()
    assert "Dial-up connection Mobile is up." in service.log()
    assert "Spare is not dialled: Mobile holds its device." in service.log()
    assert "ActivateConnection Spare" not in manager.calls()

    manager.drop("Mobile")
    assert wait_until(lambda: manager.calls().count("ActivateConnection Mobile") == 2, timeout=30), service.log()
    assert "Dialling Mobile again." in service.log()  # told by NetworkManager's notice, before the poll
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0, service.log()


def test_a_stop_while_an_entry_is_redialled_ends_the_retries_and_the_daemons_it_made(lab, stage):
    manager = ScriptedNetworkManager(lab, {"connections": [
        {"id": "Broken", "type": "gsm", "password": "x", "dial": "fail"}]})
    service = Service(lab, stage)
    (service.install / "config.cf").write_text("ras.entry=Broken\n")
    service.env["DBUS_SYSTEM_BUS_ADDRESS"] = manager.address
    process = service.start()
    # The start list is made, held, while the entry is dialled again every three seconds.
    assert wait_until(lambda: manager.calls().count("ActivateConnection Broken") >= 2, timeout=30), service.log()
    os.kill(process.pid, signal.SIGTERM)
    assert process.wait(timeout=30) == 0, service.log()
    assert "Shutdown received while initializing RAS." in service.log()
    assert not service.lines(), "a daemon ran"
    for name in ("logkeeper", "vantaroute"):
        assert not lab.client.run("pgrep", "-f", str(service.install / name), check=False).stdout.strip(), name
