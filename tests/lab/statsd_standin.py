#!/usr/bin/env python3
"""A stand-in for the outside statistics daemon, run inside a test namespace, and a reader of the
blocks that a process publishes.

As a program it answers the requests on 127.0.0.1:PORT: a block's registration "M NAME PID" is
answered yes once the block NAME of the run directory could be mapped; the first block then gets
its range of connection ids, as the daemon gives it. Each registration is printed as
"registered NAME PID". Any other request is answered no.

`Block` reads a mapped block as the daemon does: its header, the state of each slot, a slot's
bytes and the texts that the slot publishes.
"""
from __future__ import annotations

import argparse
import mmap
import os
import socket
import struct

PAGE = 1024
HEADER = struct.Struct("<4sIIIIIIIIIII")  # magic, version, process, first id, next id, ids, slots, ...
FIRST_ID_AT = struct.calcsize("<4sII")
STATES_AT = 48
FREE, ALLOCATED, ACCOUNTED, ENDED = 0, 1, 2, 3
END_SECONDS = 752
SERVICE_COPY = 764  # where a slot keeps the offset of its service's name


class Block:
    def __init__(self, path: str):
        with open(path, "r+b") as file:
            self.area = mmap.mmap(file.fileno(), 0)

    def header(self) -> dict:
        magic, version, process, first_id, next_id, ids, slots, *_ = HEADER.unpack_from(self.area, 0)
        return {"magic": magic, "version": version, "process": process, "first_id": first_id,
                "next_id": next_id, "ids": ids, "slots": slots}

    def state(self, index: int) -> int:
        word = struct.unpack_from("<I", self.area, STATES_AT + 4 * (index // 16))[0]
        return (word >> (2 * (index % 16))) & 3

    def slots_in(self, *states: int) -> list[int]:
        return [i for i in range(self.header()["slots"]) if self.state(i) in states]

    def slot(self, index: int) -> bytes:
        return bytes(self.area[PAGE * (index + 1):PAGE * (index + 2)])

    def text(self, index: int, copy_field: int) -> str | None:
        slot = self.slot(index)
        offset = struct.unpack_from("<I", slot, copy_field)[0]
        if offset == 0:
            return None
        return slot[offset:slot.index(b"\0", offset)].decode(errors="replace")

    def end_seconds(self, index: int) -> int:
        return struct.unpack_from("<I", self.slot(index), END_SECONDS)[0]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--first-id", type=int, default=5000)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    kept: list[mmap.mmap] = []  # the daemon keeps what it mapped
    print("listening", flush=True)
    while True:
        datagram, peer = sock.recvfrom(600)
        sequence, _, request = datagram.decode(errors="replace").partition(" ")
        words = request.split()
        yes = False
        if len(words) == 3 and words[0] == "M" and "/" not in words[1]:
            try:
                with open(os.path.join(args.run_dir, words[1]), "r+b") as file:
                    area = mmap.mmap(file.fileno(), 0)
                if not kept:
                    struct.pack_into("<I", area, FIRST_ID_AT, args.first_id)
                kept.append(area)
                yes = True
                print(f"registered {words[1]} {words[2]}", flush=True)
            except OSError as error:
                print(f"refused {words[1]}: {error}", flush=True)
        sock.sendto(f"{sequence} {'Y registered' if yes else 'N'}".encode(), peer)


if __name__ == "__main__":
    raise SystemExit(main())
