#!/usr/bin/env python3
"""A stand-in for a cluster's control daemon, run inside a test namespace.

It answers the command channel's datagrams on 127.0.0.1 (the configured port plus one): a
registration gets a new handle and, when it asks for notifications, is remembered with the port
of its notification socket; a node-state query gets the node's state in the status word; a poll
gets every {node, state} pair and the instance value. Each request is printed on a line of its own.

Lines on standard input change the cluster: "state NODE STATE" sets a node's state and notifies
every registration; "junk" sends every registration malformed datagrams (a header that announces
more data than the datagram holds, a node notification of 7 bytes) and answers the next poll with
7 bytes of pairs; "quit" ends the stand-in. With --junk every reply is preceded by a malformed one.
"""
from __future__ import annotations

import argparse
import select
import socket
import struct
import sys

HEADER = struct.Struct("<5I")  # target, command, sequence, status, length
REGISTER, COMMAND5, NODE_STATE, POLL = 1, 5, 13, 25
NOTIFY_FLAGS, NODE_NOTIFY = 0x00FF0000, 0x00200000


def message(target: int, command: int, sequence: int, status: int, data: bytes = b"") -> bytes:
    return HEADER.pack(target, command, sequence, status & 0xFFFFFFFF, len(data)) + data


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=6373)
    parser.add_argument("--state", action="append", default=[], help="NODE=STATE")
    parser.add_argument("--instance", type=int, default=1)
    parser.add_argument("--junk", action="store_true", help="precede every reply with a malformed one")
    args = parser.parse_args()
    states = {int(n): int(s) for n, s in (item.split("=") for item in args.state)}
    registrations: list[tuple[int, int]] = []
    handles = 100
    junk_poll = False
    # A header that announces 40 bytes of data, with none behind it.
    truncated = message(0, 0, 0, 0)[:16] + struct.pack("<I", 40)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    print("listening", flush=True)
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in ready:
            words = sys.stdin.readline().split()
            if not words or words[0] == "quit":
                return 0
            if words[0] == "state":
                node, state = int(words[1]), int(words[2])
                states[node] = state
                for handle, port in registrations:
                    sock.sendto(message(handle, NODE_NOTIFY, 0, 0, struct.pack("<Ii", node, state)),
                                ("127.0.0.1", port))
                print(f"notified {node} {state}", flush=True)
            if words[0] == "junk":
                junk_poll = True
                for handle, port in registrations:
                    sock.sendto(truncated, ("127.0.0.1", port))
                    sock.sendto(message(handle, NODE_NOTIFY, 0, 0, b"\x01" * 7), ("127.0.0.1", port))
                print("sent junk", flush=True)
        if sock not in ready:
            continue
        datagram, peer = sock.recvfrom(4096)
        if len(datagram) < HEADER.size:
            continue
        target, command, sequence, status, length = HEADER.unpack_from(datagram)
        data = datagram[HEADER.size:HEADER.size + length]
        code = command & 0xFFFF
        print(f"request {code} target {target} flags {command & NOTIFY_FLAGS:#x}", flush=True)
        if code == REGISTER:
            handles += 1
            if command & NOTIFY_FLAGS:
                registrations.append((handles, status))
            reply = message(handles, command, sequence, 0)
        elif code == NODE_STATE and len(data) >= 4:
            reply = message(0, command, sequence, states.get(struct.unpack_from("<I", data)[0], 0))
        elif code == POLL:
            pairs = b"".join(struct.pack("<Ii", n, s) for n, s in sorted(states.items()))
            if junk_poll:
                junk_poll, pairs = False, pairs[:7]
                print("junk poll", flush=True)
            reply = message(args.instance, command, sequence, 0, pairs)
        else:
            reply = message(0, command, sequence, 0)
        if args.junk:
            sock.sendto(truncated, peer)
        sock.sendto(reply, peer)


if __name__ == "__main__":
    sys.exit(main())
