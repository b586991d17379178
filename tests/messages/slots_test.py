"""Every report of an event whose text has placeholders passes the text-slot parameters that
fill them: the renderer fills %1 to %7 only from the slot parameters and shows "<NULL>" for a
slot that no parameter fills.

The check reads the sources: each use of an event with placeholders must sit in a report call
whose parameter list names the slots (or in a reporting wrapper whose own slots are listed
below), and each driver event's slots are those of the log service's record rules."""
import os
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(os.environ.get("KORVELL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(ROOT / "messages"))
import generate  # noqa: E402

# Calls that send an event with the parameter list given in the call itself.
DIRECT = {"report", "vpn::report", "user::report", "qovl_event", "qovl_event_from", "qovl_event_at",
          "qovl_event_fatal", "qovl_error", "qovl_error_ids", "qovl_error_text", "qovl_error_cfg",
          "qovl_error_source", "user::qovl_event", "user::qovl_error"}
# Reporting wrappers that add parameters of their own: (file, callee) -> the slots they fill.
WRAPPERS = {
    ("src/lib/libvpn/xform.cc", "w.drop"): set(),
    ("src/lib/libvpn/xform.cc", "drop"): set(),
    ("src/lib/libvpn/tunnel_record.cc", "refuse"): {1, 2},
    ("src/daemons/ikehostd/proposals.cc", "step"): {1, 2},
    ("src/daemons/ikehostd/proposals.cc", "step_"): {1, 2},
    ("src/daemons/ikehostd/proposals.cc", "add_proposal"): {1, 2},
    ("src/daemons/ikehostd/proposals.cc", "step.failed"): {1},
    ("src/daemons/ikehostd/config_mode.cc", "identifier_matches"): {1, 2, 3},
    ("src/daemons/ikehostd/callbacks.cc", "refuse"): {1, 2},
    ("src/daemons/ikehostd/kit_callbacks.cc", "refused"): {1, 2},
    # The console's event log: its text and number calls fill the first slots in order.
    ("src/mobile/vpnconsole/core/bundle_import.cc", "log.log_text"): {1},
    ("src/mobile/vpnconsole/core/bundle_import.cc", "log.log_text2"): {1, 2},
    ("src/mobile/vpnconsole/core/bundle_import.cc", "log.log_ints"): {1, 2, 3, 4},
    ("src/mobile/vpnconsole/core/connector.cc", "log_.log_text"): {1},
    ("src/mobile/vpnconsole/core/connector.cc", "log_.log_text2"): {1, 2},
    ("src/mobile/vpnconsole/core/logon.cc", "log.log_int"): {1},
    ("src/mobile/vpnconsole/core/session.cc", "log_.log_text"): {1},
}
# Reporting wrappers that pass the call's own parameter list on unchanged.
FORWARDERS = {("src/daemons/ikehostd/dispatcher.cc", "note"), ("src/daemons/corvexsvc/dial_keeper.cc", "reporter_.tell")}
# Functions that only choose an event, which their file's one report call sends with these slots.
CHOOSERS = {
    ("src/mobile/vantaapi/texts.cc", "event_of"): {1},
    ("src/daemons/ikehostd/proposals.cc", "phase1_attribute_event"): {1, 2},
}
# Driver events: the engine logs a record, which the log service turns into an event with the
# parameters of its record rule.
DRIVER_CALLS = {"VpnLogEvent", "engine::VpnLogEvent"}
RECORD_RULES = "src/lib/libuser/drvrecord.cc"
# The log service's table of driver packet records: its letters fill no text slot.
PACKET_RECORD_TABLE = "src/daemons/logkeeperd/format.cc"

COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
EVENT_USE = re.compile(r"\b(?:msg::)?event::([A-Z]\w*)|\be::([A-Z]\w*)")
SLOT = re.compile(r"\bSlot([1-7])\b")
CALLEE = re.compile(r"([A-Za-z_][\w:.>-]*)\s*$")
RULE = re.compile(r"\{e::(\w+),\s*e::(\w+),\s*\{(.*?)\}\}", re.S)


def catalogue():
    """(placeholder count of each event symbol, number of each event symbol)."""
    entries, aliases, errors = generate.read_catalogue(list((ROOT / "messages").glob("*.msg")))
    assert not errors, errors
    counts = {e.symbol: generate.placeholder_count(e.text) for e in entries if e.kind == "event"}
    numbers = {e.symbol: e.number for e in entries if e.kind == "event"}
    for a in aliases:
        if a.kind == "event":
            counts[a.symbol], numbers[a.symbol] = counts[a.target], numbers[a.target]
    return counts, numbers


def sources():
    try:
        listed = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, capture_output=True, text=True,
                                check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = [str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*")]
    return [f for f in listed if f.endswith((".cc", ".h"))]


def code_of(text):
    """The source without comments, and with every literal emptied (so brackets inside one
    do not count)."""
    return COMMENT_OR_LITERAL.sub(lambda m: "" if m.group(0)[0] == "/" else m.group(0)[0] * 2, text)


def enclosing(code, at):
    """(opening bracket, callee before it or None, span of the bracketed text) around `at`."""
    depth = 0
    for i in range(at - 1, -1, -1):
        c = code[i]
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth:
                depth -= 1
                continue
            closing = {"(": ")", "[": "]", "{": "}"}[c]
            j, inner = i + 1, 0
            while j < len(code):
                if code[j] in "([{":
                    inner += 1
                elif code[j] in ")]}":
                    if inner == 0 and code[j] == closing:
                        break
                    inner -= 1
                j += 1
            callee = CALLEE.search(code[:i]) if c == "(" else None
            return c, callee.group(1) if callee else None, code[i + 1:j]
    return None, None, ""


def record_rule_slots(numbers):
    """Slots that the record rules fill, by event number."""
    code = code_of((ROOT / RECORD_RULES).read_text(encoding="utf-8"))
    slots = {}
    for first, last, params in RULE.findall(code):
        for number in range(numbers[first], numbers[last] + 1):
            slots[number] = {int(s) for s in SLOT.findall(params)}
    return slots


def chooses(code, at, function):
    """True when `at` lies in the body of the function named `function`."""
    start = code.rfind(f" {function}(", 0, at)
    if start < 0:
        return False
    body = code.find("{", start)
    depth, i = 0, body
    while i < len(code):
        if code[i] == "{":
            depth += 1
        elif code[i] == "}":
            depth -= 1
            if depth == 0:
                return body < at < i
        i += 1
    return False


def findings():
    """Uses of an event that leave a placeholder unfilled: (file, line, event, why)."""
    counts, numbers = catalogue()
    rules = record_rule_slots(numbers)
    out = []
    for path in sources():
        code = code_of((ROOT / path).read_text(encoding="utf-8"))
        for match in EVENT_USE.finditer(code):
            symbol = match.group(1) or match.group(2)
            needed = set(range(1, counts.get(symbol, 0) + 1))
            if not needed:
                continue
            line = code.count("\n", 0, match.start()) + 1
            bracket, callee, inside = enclosing(code, match.start())
            if path == RECORD_RULES:
                filled = rules.get(numbers[symbol], set())
            elif path == PACKET_RECORD_TABLE and bracket == "{":
                filled = set()
            elif callee in DRIVER_CALLS:
                filled = rules.get(numbers[symbol], set())
            elif (path, callee) in WRAPPERS:
                filled = WRAPPERS[(path, callee)]
            elif callee in DIRECT or (path, callee) in FORWARDERS:
                filled = {int(s) for s in SLOT.findall(inside)}
            elif any(p == path and chooses(code, match.start(), f) for p, f in CHOOSERS):
                filled = next(v for (p, f), v in CHOOSERS.items() if p == path and chooses(code, match.start(), f))
            else:
                out.append((path, line, symbol, f"used outside a report call the check knows ({callee})"))
                continue
            missing = sorted(needed - filled)
            if missing:
                out.append((path, line, symbol, "fills no %" + ", %".join(map(str, missing))))
    return out


def listing(found):
    return "\n".join(f"{path}:{line}: event {symbol} {why}" for path, line, symbol, why in found)


class SlotsFilled(unittest.TestCase):
    def test_every_report_fills_the_placeholders_of_its_text(self):
        found = findings()
        self.assertEqual(found, [], "\n" + listing(found))


class CheckSeesFaults(unittest.TestCase):
    """The reading of calls, on small sources."""

    def slots_at(self, source, symbol="event::X"):
        code = code_of(source)
        bracket, callee, inside = enclosing(code, code.index(symbol))
        return callee, {int(s) for s in SLOT.findall(inside)}

    def test_reads_the_call_around_an_event(self):
        cases = [
            ('report(event::X, {arg::text(param::Slot1, "a)"), arg::integer(param::Slot2, f(1))});',
             ("report", {1, 2})),
            ("vpn::report(c ? event::X : event::Y, {arg::text(param::Tunnel, t)});", ("vpn::report", set())),
            ("qovl_error(event::X, f, r, nullptr, -1, c,\n  {arg::integer(param::Slot1, n)});",
             ("qovl_error", {1})),
            ("w.drop(event::X, \"ESP\"); // Slot1", ("w.drop", set())),
            ("report(event::Other, {arg::text(param::Slot1, a)}); report(event::X, {});", ("report", set())),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(self.slots_at(source), expected)

    def test_counts_placeholders_once_each(self):
        for text, expected in [("no value", 0), ("%1 and %1", 1), ("%1, %2 and %3", 3), ("100%", 0)]:
            with self.subTest(text=text):
                self.assertEqual(generate.placeholder_count(text), expected)


if __name__ == "__main__":
    unittest.main()
