"""A client of the log service's loopback ports, run inside a lab namespace.

    logclient.py wait PORT                    until the port accepts a connection
    logclient.py send PORT FILE [FILE ...]    each file's bytes on one connection of its own
    logclient.py notify PORT OUT              appends what the notify port sends to OUT; it
                                              writes OUT.ready once connected
    logclient.py rollover PORT VALUE          one rollover request
    logclient.py hold PORT HEX SECONDS        sends the bytes, then keeps the connection open;
                                              prints how long the service took to close it
    logclient.py stall PORT READY SECONDS     connects and reads nothing until SECONDS have
                                              passed, then prints whether the service closed it
    logclient.py many PORT COUNT              opens COUNT connections; prints how many the
                                              service closed at once
"""
import socket
import struct
import sys
import time


def connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def main(argv):
    command, port = argv[1], int(argv[2])
    if command == "wait":
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                connect(port).close()
                return 0
            except OSError:
                time.sleep(0.05)
        return 1
    if command == "send":
        for name in argv[3:]:
            with connect(port) as s, open(name, "rb") as data:
                s.sendall(data.read())
        return 0
    if command == "notify":
        out = argv[3]
        with connect(port) as s, open(out, "ab") as sink:
            s.settimeout(None)
            open(out + ".ready", "w").close()
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return 0
                sink.write(chunk)
                sink.flush()
    if command == "rollover":
        with connect(port) as s:
            s.sendall(struct.pack("<II", 8, int(argv[3])))
        return 0
    if command == "hold":
        with connect(port) as s:
            s.sendall(bytes.fromhex(argv[3]))
            s.settimeout(float(argv[4]))
            start = time.monotonic()
            try:
                closed = s.recv(1) == b""
            except ConnectionResetError:
                closed = True
            except socket.timeout:
                closed = False
            print(f"{'closed' if closed else 'open'} {time.monotonic() - start:.1f}")
        return 0
    if command == "stall":
        # A small receive buffer, so that the service's patience runs out whatever the host's defaults.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        with s:
            open(argv[3], "w").close()
            time.sleep(float(argv[4]))
            s.settimeout(5)
            try:
                while s.recv(1 << 20):
                    pass
                print("closed")
            except ConnectionResetError:
                print("closed")
            except socket.timeout:
                print("open")
        return 0
    if command == "many":
        sockets = [connect(port) for _ in range(int(argv[3]))]
        time.sleep(1)
        closed = 0
        for s in sockets:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except ConnectionResetError:
                closed += 1
        print(closed)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
