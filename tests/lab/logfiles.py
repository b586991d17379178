"""Event messages written out field by field, and the log files read back, for the lab tests.

Written from the file layout, not from the service's code: a record is an event message whose
u32 length leads it; the file begins with a 24-byte header; the index holds 12-byte entries
{first record counted from 1, record count, offset}, beside the file or, once rolled over,
appended to it.
"""
from __future__ import annotations

import pathlib
import struct
from dataclasses import dataclass

HEADER = struct.Struct("<11I")
# What the text log shows for a placeholder of a text that no parameter fills.
UNFILLED_SLOT = "<NULL>"
ENTRY = struct.Struct("<III")
INTEGER, STRING, MESSAGE_TEXT = 4608001, 4608002, 4608023


def event(msgid: int, params=(), seconds: int = 1_700_000_000, facility: int = 4600027) -> bytes:
    body = b""
    for name, value in params:
        if isinstance(value, int):
            payload, kind = struct.pack("<I", value), INTEGER
        else:
            raw = value.encode()
            payload, kind = raw + b"\0" * (-len(raw) % 4), STRING
        body += struct.pack("<III", len(payload), name, kind) + payload
    return HEADER.pack(44 + len(body), seconds, 0, 0, 3016, 30160202, 0, facility, 4321, msgid,
                       len(params)) + body


def unfilled_slots(text: str) -> list[str]:
    """The lines of a text log whose message shows a placeholder that its report left unfilled."""
    return [line for line in text.splitlines() if UNFILLED_SLOT in line]


@dataclass
class Record:
    offset: int
    data: bytes

    @property
    def number(self) -> int:
        return struct.unpack_from("<I", self.data, 12)[0]

    @property
    def host(self) -> int:
        return struct.unpack_from("<I", self.data, 24)[0]

    @property
    def msgid(self) -> int:
        return struct.unpack_from("<I", self.data, 36)[0]

    def word(self, offset: int) -> int:
        return struct.unpack_from("<I", self.data, offset)[0]

    def text(self, offset: int) -> str:
        size = self.word(offset)
        return self.data[offset + 12:offset + 12 + size].rstrip(b"\0").decode()

    def same_event(self, sent: bytes) -> bool:
        """Equal to what was sent but for the length-led stamp words (time, number, host)."""
        return (len(sent) == len(self.data) and self.data[16:24] == sent[16:24]
                and self.data[28:] == sent[28:])


class LogFile:
    def __init__(self, path: pathlib.Path):
        self.path = path
        data = path.read_bytes()
        self.byte_order, self.version, self.header_size, self.mode, self.index_offset, self.index_size = \
            struct.unpack_from("<6I", data, 0)
        end = self.index_offset if self.mode == 1 else len(data)
        self.records: list[Record] = []
        at = 24
        while at + 4 <= end:
            length = struct.unpack_from("<I", data, at)[0]
            assert 44 <= length <= end - at, f"{path}: record at {at} of length {length}"
            self.records.append(Record(at, data[at:at + length]))
            at += length
        assert at == end, f"{path}: {end - at} bytes after the last record"
        if self.mode == 1:
            index = data[self.index_offset:self.index_offset + self.index_size]
        else:
            companion = path.with_name(path.name + "Index")
            index = companion.read_bytes() if companion.exists() else b""
        assert len(index) % ENTRY.size == 0
        self.index = [ENTRY.unpack_from(index, i) for i in range(0, len(index), ENTRY.size)]

    def ids(self) -> list[int]:
        return [record.msgid for record in self.records]

    def find(self, number: int) -> Record:
        """Record `number` (from 0) through the index: the last entry at or before it, then a walk."""
        wanted = number + 1
        starts = [entry for entry in self.index if entry[0] <= wanted]
        first, offset = (starts[-1][0], starts[-1][2]) if starts else (1, 24)
        by_offset = {record.offset: i for i, record in enumerate(self.records)}
        position = by_offset[offset] + (wanted - first)
        return self.records[position]
