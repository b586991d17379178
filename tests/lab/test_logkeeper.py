"""The log service as a program: events sent to its log port land in the binary log, its index
and the text log, reach notify clients, are folded when repeated, and roll over on request, by
size and by day; bad input is reported and nothing already written is lost."""
from __future__ import annotations

import datetime
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import pytest

from logfiles import LogFile, event
from netlab import Lab, wait_until

HERE = pathlib.Path(__file__).resolve().parent
LOG_PORT, NOTIFY_PORT, ROLLOVER_PORT = 6869, 6868, 6866
STARTED, FILE_ENDS, FILE_BEGINS = 4610021, 4610002, 4610003
REPEATED_WARNING = 4630798
TOO_SHORT, TOO_LONG, CLIENT_INVALID = 4630802, 4630804, 4630807
DAMAGED = 4640757
WARNING = 4630100


class Service:
    def __init__(self, lab: Lab, stage: pathlib.Path, config: str = ""):
        self.lab = lab
        self.root = lab.install_dir(stage)
        (self.root / "config.cf").write_text(config)
        self.env = {"VURIROZOD": str(self.root), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.process = None
        self.sent = 0

    @property
    def logfile(self) -> pathlib.Path:
        return self.root / "logfile"

    @property
    def old_logs(self) -> pathlib.Path:
        return self.root / "OldLogs"

    def start(self) -> None:
        self.process = self.lab.start(self.lab.client, str(self.root / "logkeeper"), env=self.env,
                                      log="logkeeper.out")
        assert self.client("wait", LOG_PORT).returncode == 0, "the log port never opened"

    def stop(self) -> int:
        os.kill(self.process.pid, signal.SIGTERM)
        return self.process.wait(timeout=20)

    def client(self, *argv, **kwargs) -> subprocess.CompletedProcess:
        return self.lab.client.run(sys.executable, str(HERE / "logclient.py"), *map(str, argv), check=False,
                                   **kwargs)

    def send(self, *connections: bytes) -> None:
        """Each argument is the byte stream of one connection."""
        files = []
        for stream in connections:
            self.sent += 1
            path = self.lab.root / f"stream{self.sent}"
            path.write_bytes(stream)
            files.append(path)
        assert self.client("send", LOG_PORT, *files).returncode == 0

    def log(self) -> LogFile:
        return LogFile(self.logfile)

    def wait_for(self, predicate, timeout: float = 15.0):
        def check():
            try:
                return predicate(self.log())
            except (FileNotFoundError, AssertionError):
                return False
        assert wait_until(check, timeout), f"the log never showed it: {self.log().ids()}"


@pytest.fixture
def lab():
    with Lab(gateway=False) as lab:
        yield lab


def test_events_reach_the_log_its_index_the_text_log_and_a_notify_client(lab, stage):
    service = Service(lab, stage)
    service.start()
    notified = lab.root / "notified"
    lab.start(lab.client, sys.executable, str(HERE / "logclient.py"), "notify", str(NOTIFY_PORT), str(notified))
    assert wait_until(lambda: pathlib.Path(str(notified) + ".ready").exists())

    sent = [event(WARNING + i, [(4606082, i)]) for i in range(5)] + [event(4610100, [(4606101, "a text")])]
    service.send(b"".join(sent))
    service.wait_for(lambda log: len(log.records) >= 7)

    log = service.log()
    assert log.header_size == 24 and log.mode == 0 and log.version == 1
    assert log.ids()[0] == STARTED
    assert [record.number for record in log.records] == list(range(len(log.records)))
    ours = [record for record in log.records if record.word(28) == 4600027]
    assert all(record.same_event(message) for record, message in zip(ours, sent))
    assert len({record.host for record in log.records}) == 1
    assert log.index[0][0] == 1 and log.index[0][2] == 24
    for number in range(len(log.records)):
        assert log.find(number).number == number

    # The notify client gets the records byte for byte as they are stored.
    stored = b"".join(record.data for record in log.records)
    assert wait_until(lambda: notified.read_bytes().endswith(b"".join(r.data for r in ours)))
    assert stored.endswith(notified.read_bytes())

    text = wait_until(lambda: (service.root / "logfile.txt").exists() and
                      (service.root / "logfile.txt").read_bytes().count(b"\r\n") >= 7 and
                      (service.root / "logfile.txt").read_bytes())
    assert text and text.endswith(b"\r\n")
    assert b" logkeeperd The log service has started and takes events." in text.splitlines()[0]
    assert service.stop() == 0

    # After a restart the numbers and the index go on where the file ends.
    count = len(service.log().records)
    service.start()
    service.send(event(WARNING + 9))
    service.wait_for(lambda log: WARNING + 9 in log.ids())
    log = service.log()
    assert [record.number for record in log.records] == list(range(len(log.records)))
    assert len(log.records) > count
    assert service.stop() == 0


def test_a_notify_client_that_stops_reading_is_dropped_and_clients_past_the_set_are_refused(lab, stage):
    service = Service(lab, stage, "log.max_log_size=100000\n")
    service.start()
    reader_out, stalled_ready = lab.root / "reader", lab.root / "stalled.ready"
    lab.start(lab.client, sys.executable, str(HERE / "logclient.py"), "notify", str(NOTIFY_PORT), str(reader_out))
    stalled = subprocess.Popen(["ip", "netns", "exec", lab.client.name, sys.executable, str(HERE / "logclient.py"),
                                "stall", str(NOTIFY_PORT), str(stalled_ready), "8"],
                               stdout=subprocess.PIPE, text=True)
    assert wait_until(lambda: stalled_ready.exists() and pathlib.Path(str(reader_out) + ".ready").exists())

    # Far more than the socket buffers of the stalled client hold.
    chunk = b"".join(event(WARNING + i, [(4606101, "y" * 2000)]) for i in range(1000))
    service.send(*([chunk] * 8))
    service.wait_for(lambda log: len(log.records) >= 8001, 30)
    stored = b"".join(record.data for record in service.log().records[1:])
    assert wait_until(lambda: reader_out.read_bytes().endswith(stored[-100000:]), 20)
    assert stalled.communicate(timeout=30)[0].strip() == "closed"

    # The listener and the reader take two of the set's 64 sockets.
    assert service.client("many", NOTIFY_PORT, 70).stdout.strip() == "8"
    assert service.stop() == 0


def test_repeats_are_folded_and_those_still_counted_are_written_when_the_sender_goes(lab, stage):
    service = Service(lab, stage)
    service.start()
    repeated = event(WARNING, [(4606082, 7)])
    service.send(repeated * 35)
    service.wait_for(lambda log: log.ids().count(REPEATED_WARNING) == 2)

    log = service.log()
    assert log.ids().count(WARNING) == 2
    summaries = [record for record in log.records if record.msgid == REPEATED_WARNING]
    # The repeated message's id and the count come first, then the message's own parameter.
    counts = [(summary.word(44 + 8), summary.word(56), summary.word(56 + 16)) for summary in summaries]
    assert counts == [(4608023, WARNING, 30), (4608023, WARNING, 3)]
    assert all(summary.word(40) == 3 for summary in summaries)
    assert service.stop() == 0


def test_logs_roll_over_on_request_by_size_and_by_day_and_every_record_stays_findable(lab, stage):
    service = Service(lab, stage, "log.max_log_size=8\n")
    service.start()
    service.send(b"".join(event(WARNING + i) for i in range(10)))
    service.wait_for(lambda log: len(log.records) >= 11)
    before = service.log().records

    service.client("rollover", ROLLOVER_PORT, 0)
    today = datetime.date.today().strftime("%Y%m%d")
    rolled_path = service.old_logs / f"logfile.{today}"
    assert wait_until(lambda: rolled_path.exists() and LogFile(rolled_path).mode == 1)
    rolled = LogFile(rolled_path)
    assert [r.data[28:] for r in rolled.records[:-1]] == [r.data[28:] for r in before]
    assert rolled.ids()[-1] == FILE_ENDS
    assert not (service.old_logs / f"logfile{today}Index").exists()
    for number in range(len(rolled.records)):
        assert rolled.find(number).number == number
    service.wait_for(lambda log: log.ids()[:1] == [FILE_BEGINS])
    zone = service.log().records[0].text(44)
    assert len(zone) == 5 and zone[0] in "+-"

    # Value 100 with a log of today changes nothing.
    service.client("rollover", ROLLOVER_PORT, 100)
    service.send(event(WARNING))
    service.wait_for(lambda log: WARNING in log.ids())
    assert not (service.old_logs / f"logfile.{today}-1").exists()

    # Past 8 KB the writer asks for a rollover of its own.
    service.send(b"".join(event(WARNING + i, [(4606101, "x" * 200)]) for i in range(40)))
    assert wait_until(lambda: (service.old_logs / f"logfile.{today}-1").exists(), 15)
    assert service.stop() == 0

    # A log last written yesterday is rolled over at start.
    yesterday = time.time() - 86400
    os.utime(service.logfile, (yesterday, yesterday))
    service.start()
    assert wait_until(lambda: (service.old_logs / f"logfile.{today}-2").exists())
    assert service.stop() == 0

    for path in sorted(service.old_logs.glob("logfile.2*")):
        log = LogFile(path)
        assert log.mode == 1
        assert [log.find(n).number for n in range(len(log.records))] == list(range(len(log.records)))
    assert len(list(service.old_logs.glob("logfile.txt.*"))) == 3


def test_bad_input_is_reported_and_nothing_written_is_lost(lab, stage):
    service = Service(lab, stage)
    # A log file that cannot be followed is set aside as it was.
    damaged = b"\x07" * 100
    service.logfile.write_bytes(damaged)
    service.start()
    service.wait_for(lambda log: DAMAGED in log.ids())
    set_aside = list(service.old_logs.glob("logfile.*"))
    assert [path.read_bytes() for path in set_aside] == [damaged]

    cut = bytearray(event(WARNING))
    struct.pack_into("<I", cut, 0, 20)
    oversized = bytearray(event(WARNING))
    struct.pack_into("<I", oversized, 0, 20000)
    good = event(WARNING + 1)
    service.send(good + bytes(cut) + event(WARNING + 2), bytes(oversized), good)
    service.wait_for(lambda log: TOO_SHORT in log.ids() and TOO_LONG in log.ids() and
                     log.ids().count(WARNING + 1) == 2)
    assert WARNING + 2 not in service.log().ids()  # behind the cut message: its stream is lost

    # A rollover request that never completes is given up, not waited for.
    held = service.client("hold", ROLLOVER_PORT, "08000000", 15)
    assert held.stdout.startswith("closed")
    service.wait_for(lambda log: CLIENT_INVALID in log.ids())
    # A subscription of a hundred items is read whole and keeps its client.
    subscription = struct.pack("<III", 12 + 100 * 16, 1, 100) + bytes(100 * 16)
    assert service.client("hold", NOTIFY_PORT, subscription.hex(), 2).stdout.startswith("open")
    # A notify client that announces more than a subscription can hold is dropped.
    held = service.client("hold", NOTIFY_PORT, "204e0000", 15)
    assert held.stdout.startswith("closed")
    service.wait_for(lambda log: log.ids().count(CLIENT_INVALID) == 2)

    # Everything sent before the stop is written by it.
    count = len(service.log().records)
    service.send(b"".join(event(WARNING + 10 + i) for i in range(50)))
    assert service.stop() == 0
    log = service.log()
    assert len(log.records) == count + 50
    assert [record.number for record in log.records] == list(range(len(log.records)))


def test_a_missing_or_broken_dictionary_gives_a_clear_event(lab, stage):
    service = Service(lab, stage)
    dictionary = service.root / "lang" / "en" / "InfoDictionary.xml"
    kept = dictionary.read_bytes()
    dictionary.unlink()
    process = lab.start(lab.client, str(service.root / "logkeeper"), env=service.env)
    assert process.wait(timeout=20) == 2
    assert service.log().ids()[-1] == 4640423

    # Without a text log or a system log no dictionary is needed.
    (service.root / "config.cf").write_text("logkeeperd.logtext=0\n")
    service.start()
    service.send(event(WARNING))
    service.wait_for(lambda log: WARNING in log.ids())
    assert not (service.root / "logfile.txt").exists()
    assert service.stop() == 0

    # A dictionary that does not parse is named in the log, and the service goes on.
    dictionary.write_bytes(kept[:len(kept) // 2])
    (service.root / "config.cf").write_text("")
    service.start()
    service.wait_for(lambda log: 4640738 in log.ids())
    service.send(event(WARNING + 1))
    service.wait_for(lambda log: WARNING + 1 in log.ids())
    assert service.stop() == 0


def test_under_the_service_control_daemon_the_log_service_is_waited_for_and_writes_all_at_the_stop(lab, stage):
    service = Service(lab, stage)
    (service.root / "startgw.cmd").write_text("@start /b logkeeper -mgtd\n")
    (service.root / "rstartgw.cmd").write_text("")
    control = lab.start(lab.client, str(service.root / "corvexsvc"), "-d", env=service.env, log="corvexsvc.log")
    assert service.client("wait", LOG_PORT).returncode == 0
    service.send(b"".join(event(WARNING + i) for i in range(20)), event(WARNING, [(4606082, 1)]) * 10)

    os.kill(control.pid, signal.SIGTERM)
    assert control.wait(timeout=30) == 0
    assert lab.client.run("pgrep", "-f", str(service.root / "logkeeper"), check=False).returncode != 0
    ids = service.log().ids()
    assert all(WARNING + i in ids for i in range(1, 20))
    # Two copies of the repeat, then the rest counted and written when its sender went.
    assert ids.count(WARNING) == 3 and ids.count(REPEATED_WARNING) == 1
