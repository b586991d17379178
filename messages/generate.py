#!/usr/bin/env python3
"""Builds the message constants and the XML dictionaries from the catalogue.

Catalogue files (*.msg, one a component) hold lines of the form

    KIND  Symbol  number  text

KIND is one of

    event     an event 46SNNNN (S 1-7 its severity class) or a product text 4680001-4680039
    param     a parameter name 4606xxx; its text begins with ", ", since the renderer puts
              nothing between a message text and its name=value pairs
    resource  a resource string 4601000-4603999
    reason    a reason code 4605xxx of the error call, or a second code 4604xxx
    code      a second code 4604xxx, or a value of one of the other coded parameter types
    type      a parameter type 4608001-4608031
    facility  a facility 4600000-4600096 (its name is the renderer's fixed table; no text)

A line of the form

    alias  KIND  Symbol  Target

gives the entry Target of that kind a second symbol, for a component that names a shared entry
in words of its own; the number and the text stay those of Target.

The text runs to the end of the line; a text in double quotes keeps its leading and trailing
blanks. A line ending in a backslash continues on the next. "#" starts a comment line.

Reason codes and the other coded values are shown through code tables of resource strings
(the table below, which the renderer takes from the generated header): the text of such an
entry is the text of its table row's resource string. An entry without text relies on a
resource line for that row.

The build refuses a symbol or number given twice, a number outside its kind's range, a coded
value whose row has no text, an event text whose placeholders %1, %2, ... have a gap (the
renderer stops at the first missing number), and a parameter name that does not begin with
", ".
"""
import argparse
import pathlib
import re
import sys
from xml.sax.saxutils import escape

LINE = re.compile(r"^(\w+)\s+([A-Z][A-Za-z0-9]*)\s+(\d+)\s*(.*)$")
ALIAS = re.compile(r"^alias\s+(\w+)\s+([A-Z][A-Za-z0-9]*)\s+([A-Z][A-Za-z0-9]*)\s*$")
PLACEHOLDER = re.compile(r"%(\d+)")
MAX_PLACEHOLDER = 7

# Inclusive id ranges of each kind.
RANGES = {
    "event": [(4610000, 4679999), (4680001, 4680039)],
    "param": [(4606000, 4606999)],
    "resource": [(4601000, 4603999)],
    "reason": [(4604000, 4605999)],
    "code": [(4604000, 4604999), (4608100, 4608999)],
    "type": [(4608001, 4608031)],
    "facility": [(4600000, 4600096)],
}
NAMESPACES = {"event": "event", "param": "param", "resource": "res", "reason": "reason",
              "code": "code", "type": "ptype", "facility": "facility"}


def run(first, last):
    return list(range(first, last + 1))


# The coded parameter types whose values are named by resource strings: type, base of the
# values, and the resource string of each row (row 0 names an unknown value).
CODE_TABLES = [
    ("Reason", 4608009, 4605000,
     [4601805] + run(4601824, 4601839) + [4601087] + run(4601840, 4601844) + [4601809, 4601845]
     + run(4601763, 4601765) + [4601868, 4601846] + run(4601739, 4601758) + run(4601767, 4601769)),
    ("SecondCode", 4608012, 4604000,
     [4601805] + run(4601847, 4601852) + [4601174, 4601836] + run(4601853, 4601862)),
    ("Code14", 4608014, 4608100,
     [4601805, 4601863, 4601809] + run(4601864, 4601866) + [4601827] + run(4601867, 4601875)),
    ("Code15", 4608015, 4608200, run(4601805, 4601819)),
    ("Code17", 4608017, 4608276, [4601805, 4601820, 4601821, 4601815, 4601814, 4601822, 4601823]),
]
assert [len(t[3]) for t in CODE_TABLES] == [53, 19, 16, 15, 7]

# Dictionary files in the slot order of a language directory, with the base id of each (entry i
# holds the text of base + i; the base itself is never an entry).
SEVERITY_FILES = ["InfoDictionary.xml", "NoteDictionary.xml", "WarningDictionary.xml",
                  "ErrorDictionary.xml", "AlertDictionary.xml", "CritDictionary.xml",
                  "EmerDictionary.xml"]
PRODUCT_FILE = "DudodaVIZDictionary.xml"
USER_FILE = "UserDictionary.xml"
PARAM_FILE = "ParamDictionary.xml"
RESOURCE_FILE = "ResourceDictionary.xml"
ALL_FILES = SEVERITY_FILES + [PRODUCT_FILE, USER_FILE, PARAM_FILE, RESOURCE_FILE]
BASES = {name: 4600000 + 10000 * (i + 1) - 1 for i, name in enumerate(SEVERITY_FILES)}
BASES.update({PRODUCT_FILE: 4680000, USER_FILE: 4603999, PARAM_FILE: 4605999,
              RESOURCE_FILE: 4600999})


class Entry:
    def __init__(self, kind, symbol, number, text, where):
        self.kind, self.symbol, self.number, self.text, self.where = kind, symbol, number, text, where


class Alias:
    def __init__(self, kind, symbol, target, where):
        self.kind, self.symbol, self.target, self.where = kind, symbol, target, where


def read_catalogue(paths):
    entries, aliases, symbols, numbers, errors = [], [], {}, {}, []
    for path in sorted(paths):
        lines = path.read_text(encoding="utf-8").splitlines()
        i = 0
        while i < len(lines):
            start = i + 1
            line = lines[i].rstrip("\r")
            while line.endswith("\\") and i + 1 < len(lines):
                i += 1
                line = line[:-1] + lines[i].rstrip("\r").lstrip()
            i += 1
            stripped = line.strip()
            if not stripped or stripped.startswith("#"):
                continue
            where = f"{path.name}:{start}"
            alias = ALIAS.match(stripped)
            if alias:
                kind, symbol, target = alias.groups()
                if kind not in RANGES:
                    errors.append(f"{where}: not a catalogue kind: {kind}")
                elif (kind, symbol) in symbols:
                    errors.append(f"{where}: {kind} {symbol} is already defined at {symbols[(kind, symbol)]}")
                else:
                    symbols[(kind, symbol)] = where
                    aliases.append(Alias(kind, symbol, target, where))
                continue
            match = LINE.match(stripped)
            if not match or match.group(1) not in RANGES:
                errors.append(f"{where}: not a catalogue line: {stripped}")
                continue
            kind, symbol, number, text = match.group(1), match.group(2), int(match.group(3)), match.group(4)
            if len(text) >= 2 and text.startswith('"') and text.endswith('"'):
                text = text[1:-1]
            key = (kind, symbol)
            if key in symbols:
                errors.append(f"{where}: {kind} {symbol} is already defined at {symbols[key]}")
            if number in numbers:
                errors.append(f"{where}: number {number} is already defined at {numbers[number]}")
            symbols[key], numbers[number] = where, where
            entries.append(Entry(kind, symbol, number, text, where))
    defined = {(e.kind, e.symbol) for e in entries}
    for a in aliases:
        if (a.kind, a.target) not in defined:
            errors.append(f"{a.where}: alias {a.symbol} names no {a.kind} {a.target}")
    return entries, aliases, errors


def placeholder_error(text):
    """Why the placeholders of a text would not all be filled, or None."""
    found = set()
    for match in PLACEHOLDER.finditer(text):
        digits = match.group(1)
        if len(digits) > 1 or not 1 <= int(digits) <= MAX_PLACEHOLDER:
            return f"%{digits} is not a placeholder (%1 to %{MAX_PLACEHOLDER}, followed by no digit)"
        found.add(int(digits))
    if found and found != set(range(1, max(found) + 1)):
        missing = min(set(range(1, max(found) + 1)) - found)
        return f"it uses %{max(found)} without %{missing}; placeholders must run from %1 without gaps"
    return None


def placeholder_count(text):
    """How many text slots a text shows: its highest placeholder (the check above refuses gaps)."""
    return max((int(d) for d in PLACEHOLDER.findall(text) if len(d) == 1), default=0)


def code_row(number):
    """(table name, resource id) of a coded value, or None when no table names it."""
    for name, _type, base, rows in CODE_TABLES:
        if base <= number < base + len(rows):
            return name, rows[number - base]
    return None


def check(entries):
    errors = []
    resources = {}
    for e in entries:
        if not any(lo <= e.number <= hi for lo, hi in RANGES[e.kind]):
            spans = ", ".join(f"{lo}-{hi}" for lo, hi in RANGES[e.kind])
            errors.append(f"{e.where}: {e.kind} {e.symbol} has number {e.number}, outside {spans}")
            continue
        if any(ord(c) < 0x20 for c in e.text):
            errors.append(f"{e.where}: {e.kind} {e.symbol}: a text holds no control characters")
        if e.kind == "event":
            if not e.text:
                errors.append(f"{e.where}: event {e.symbol} has no text")
            reason = placeholder_error(e.text)
            if reason:
                errors.append(f"{e.where}: event {e.symbol}: {reason}")
        elif e.kind == "param":
            if not e.text.startswith(", ") or len(e.text) < 3:
                errors.append(f'{e.where}: param {e.symbol}: a parameter name begins with ", " and a name')
        elif e.kind == "resource":
            if not e.text:
                errors.append(f"{e.where}: resource {e.symbol} has no text")
            resources[e.number] = e
        elif e.kind == "facility" and e.text:
            errors.append(f"{e.where}: facility {e.symbol}: facility names are the renderer's table, not texts")
    # A coded value's text is its row's resource string; two values sharing a row share it.
    for e in entries:
        if e.kind not in ("reason", "code"):
            continue
        row = code_row(e.number)
        if row is None:
            if e.kind == "code" and e.number >= 4608100:
                errors.append(f"{e.where}: code {e.symbol}: {e.number} is in no code table")
            continue
        table, resource = row
        known = resources.get(resource)
        if e.text:
            if known and known.text != e.text:
                errors.append(f"{e.where}: {e.kind} {e.symbol} is shown as resource {resource}, whose "
                              f"text at {known.where} differs")
            elif not known:
                resources[resource] = Entry("resource", e.symbol, resource, e.text, e.where)
        elif not known:
            errors.append(f"{e.where}: {e.kind} {e.symbol} is shown as resource {resource} ({table} row "
                          f"{e.number - code_row_base(table)}), which has no text: give one")
    for name, _type, _base, rows in CODE_TABLES:
        if rows[0] not in resources:
            errors.append(f"catalogue: resource {rows[0]} (row 0 of the {name} table) has no text")
    return resources, errors


def code_row_base(table):
    return next(base for name, _type, base, _rows in CODE_TABLES if name == table)


def write_if_changed(path, text):
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def write_header(entries, aliases, path):
    out = ["// Generated from messages/*.msg by messages/generate.py. Do not edit.",
           "#pragma once", "", "#include <cstdint>", "", "namespace korvell::msg {", "",
           "// A message, parameter-name, resource, reason, code, parameter-type or facility id.",
           "struct Id {",
           "    std::uint32_t value;",
           "    constexpr operator std::uint32_t() const { return value; }  // NOLINT",
           "};", ""]
    for kind, space in NAMESPACES.items():
        out.append(f"namespace {space} {{")
        for e in sorted((e for e in entries if e.kind == kind), key=lambda e: e.number):
            out.append(f"inline constexpr Id {e.symbol}{{{e.number}}};")
        for a in (a for a in aliases if a.kind == kind):
            out.append(f"inline constexpr Id {a.symbol} = {a.target};")
        out.append(f"}}  // namespace {space}")
        out.append("")
    out.append("// The coded parameter types whose values are named by resource strings: the type, the")
    out.append("// id of row 0, and the resource string of each row.")
    out.append("namespace code_table {")
    for name, ptype, base, rows in CODE_TABLES:
        out.append(f"inline constexpr std::uint32_t k{name}Type = {ptype};")
        out.append(f"inline constexpr std::uint32_t k{name}Base = {base};")
        out.append(f"inline constexpr std::uint32_t k{name}Rows[] = {{")
        for i in range(0, len(rows), 8):
            out.append("    " + ", ".join(str(r) for r in rows[i:i + 8]) + ",")
        out.append("};")
    out.append("}  // namespace code_table")
    out.append("")
    out.append("}  // namespace korvell::msg")
    path.parent.mkdir(parents=True, exist_ok=True)
    write_if_changed(path, "\n".join(out) + "\n")


def dictionary_for(e):
    """The dictionary file whose texts include this entry, or None."""
    if e.kind == "resource":
        return RESOURCE_FILE
    if e.kind == "param":
        return PARAM_FILE
    if e.kind == "event":
        if e.number >= 4680000:
            return PRODUCT_FILE
        return SEVERITY_FILES[(e.number - 4600000) // 10000 - 1]
    # Reasons and codes are shown through their resource strings, and the user dictionary holds
    # only texts that users add: its range must not shadow the parameter names that follow it.
    return None


def write_dictionaries(entries, resources, directory):
    directory.mkdir(parents=True, exist_ok=True)
    by_file = {name: {} for name in ALL_FILES}
    for e in entries:
        name = dictionary_for(e)
        text = e.text
        if not text and e.kind in ("reason", "code") and code_row(e.number):
            text = resources[code_row(e.number)[1]].text
        if name and name != RESOURCE_FILE and text:
            by_file[name][e.number] = text
    by_file[RESOURCE_FILE] = {number: r.text for number, r in resources.items()}
    for name, texts in by_file.items():
        base = BASES[name]
        count = (max(texts) - base + 1) if texts else 1
        attributes = f'base="{base}" count="{count}"'
        if name == PARAM_FILE:
            # Names 4606000 to 4606000 + names - 1 may be shown.
            attributes += f' names="{(max(texts) - 4606000 + 1) if texts else 0}"'
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', f"<dictionary {attributes}>"]
        for number in sorted(texts):
            lines.append(f'  <text id="{number}">{escape(texts[number])}</text>')
        lines.append("</dictionary>")
        write_if_changed(directory / name, "\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--catalogue", type=pathlib.Path, required=True)
    parser.add_argument("--header", type=pathlib.Path, required=True)
    parser.add_argument("--dictionaries", type=pathlib.Path, required=True)
    args = parser.parse_args()
    entries, aliases, errors = read_catalogue(list(args.catalogue.glob("*.msg")))
    resources, more = check(entries)
    errors += more
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    write_header(entries, aliases, args.header)
    write_dictionaries(entries, resources, args.dictionaries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
