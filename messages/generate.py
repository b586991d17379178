#!/usr/bin/env python3
"""Builds the message constants and the ten XML dictionaries from the catalogue.

Catalogue files (*.msg, one a component) hold lines of the form

    KIND  Symbol  number  text

KIND is event, param, resource, reason, type or facility. The text runs to the end of the
line; a text in double quotes keeps its leading and trailing blanks. A line ending in a
backslash continues on the next. "#" starts a comment line. A symbol or number given twice,
in any file, is an error.
"""
import argparse
import pathlib
import re
import sys
from xml.sax.saxutils import escape

KINDS = {"event", "param", "resource", "reason", "type", "facility"}
LINE = re.compile(r"^(\w+)\s+([A-Z][A-Za-z0-9]*)\s+(\d+)\s*(.*)$")

# Slot order of a language directory; severity class S of 46SNNNN picks one of the first seven.
SEVERITY_FILES = ["InfoDictionary.xml", "NoteDictionary.xml", "WarningDictionary.xml",
                  "ErrorDictionary.xml", "AlertDictionary.xml", "CritDictionary.xml",
                  "EmerDictionary.xml"]
PRODUCT_FILE = "DudodaVIZDictionary.xml"
USER_FILE = "UserDictionary.xml"
PARAM_FILE = "ParamDictionary.xml"
RESOURCE_FILE = "ResourceDictionary.xml"
ALL_FILES = SEVERITY_FILES + [PRODUCT_FILE, USER_FILE, PARAM_FILE, RESOURCE_FILE]


class Entry:
    def __init__(self, kind, symbol, number, text, where):
        self.kind, self.symbol, self.number, self.text, self.where = kind, symbol, number, text, where


def read_catalogue(paths):
    entries, symbols, numbers, errors = [], {}, {}, []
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
            match = LINE.match(stripped)
            if not match or match.group(1) not in KINDS:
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
    return entries, errors


def dictionary_for(number):
    """The dictionary file whose texts include this id, or None for ids no dictionary holds."""
    if 4601000 <= number <= 4603999:
        return RESOURCE_FILE
    if 4606000 <= number <= 4606999:
        return PARAM_FILE
    if 4680000 <= number <= 4689999:
        return PRODUCT_FILE
    severity = (number // 10000) % 10
    if number // 100000 == 46 and 1 <= severity <= 7:
        return SEVERITY_FILES[severity - 1]
    return USER_FILE


NAMESPACES = {"event": "event", "param": "param", "resource": "res", "reason": "reason",
              "type": "ptype", "facility": "facility"}


def write_header(entries, path):
    out = ["// Generated from messages/*.msg by messages/generate.py. Do not edit.",
           "#pragma once", "", "#include <cstdint>", "", "namespace korvell::msg {", "",
           "// A message, parameter-name, resource, reason, parameter-type or facility id.",
           "struct Id {",
           "    std::uint32_t value;",
           "    constexpr operator std::uint32_t() const { return value; }  // NOLINT",
           "};", ""]
    for kind, space in NAMESPACES.items():
        out.append(f"namespace {space} {{")
        for e in sorted((e for e in entries if e.kind == kind), key=lambda e: e.number):
            out.append(f"inline constexpr Id {e.symbol}{{{e.number}}};")
        out.append(f"}}  // namespace {space}")
        out.append("")
    out.append("}  // namespace korvell::msg")
    text = "\n".join(out) + "\n"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def write_dictionaries(entries, directory):
    directory.mkdir(parents=True, exist_ok=True)
    by_file = {name: [] for name in ALL_FILES}
    for e in entries:
        if e.kind in ("facility",):
            continue
        by_file[dictionary_for(e.number)].append(e)
    for name, items in by_file.items():
        items.sort(key=lambda e: e.number)
        if name == RESOURCE_FILE:
            base = 4601000 - 1
        elif name == PARAM_FILE:
            base = 4606000 - 1
        elif items:
            base = items[0].number - 1
        else:
            base = 0
        count = (items[-1].number - base + 1) if items else 1
        lines = ['<?xml version="1.0" encoding="UTF-8"?>',
                 f'<dictionary base="{base}" count="{count}">']
        for e in items:
            lines.append(f'  <text id="{e.number}">{escape(e.text)}</text>')
        lines.append("</dictionary>")
        text = "\n".join(lines) + "\n"
        target = directory / name
        if not target.exists() or target.read_text(encoding="utf-8") != text:
            target.write_text(text, encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--catalogue", type=pathlib.Path, required=True)
    parser.add_argument("--header", type=pathlib.Path, required=True)
    parser.add_argument("--dictionaries", type=pathlib.Path, required=True)
    args = parser.parse_args()
    entries, errors = read_catalogue(list(args.catalogue.glob("*.msg")))
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    args.header.parent.mkdir(parents=True, exist_ok=True)
    write_header(entries, args.header)
    write_dictionaries(entries, args.dictionaries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
