#!/usr/bin/env python3
"""Hostile datagrams at a UDP port on 127.0.0.1, for a bounded time: junk of
every length, headers of the packet protocol with nothing or garbage after
them, and duel payloads (greetings, states of made-up sessions, accepts)
with tags that cannot be right. From several sockets, none the peer's.

    duel_flood.py PORT SECONDS RATE SEED
"""
import random
import socket
import struct
import sys
import time

PROTOCOL = 1612567101
MAGIC = 0x4C455544


def header(rng):
    return struct.pack("<QIHHI", 0, PROTOCOL, rng.getrandbits(16), rng.getrandbits(16), rng.getrandbits(32))


def datagram(rng):
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 1500))
    if kind == 1:
        return header(rng)[: rng.randrange(0, 21)]
    if kind == 2:
        return header(rng) + rng.randbytes(rng.randrange(0, 1452))
    common = lambda k, count, session: struct.pack("<IBBHI", MAGIC, k, 1, count, session)
    if kind == 3:  # greeting
        return header(rng) + common(1, 0, 0) + struct.pack("<Q", rng.getrandbits(64))
    if kind == 4:  # a state of a guessed session with a guessed tag
        records = b"".join(struct.pack("<BIddd", 1, rng.getrandbits(32), rng.random(), rng.random(), 0.0)
                           for _ in range(rng.randrange(0, 30)))
        return (header(rng) + common(3, len(records) // 29, rng.getrandbits(32)) +
                struct.pack("<II", 0, rng.getrandbits(32)) + records + rng.randbytes(8))
    if kind == 5:  # an accept handing out a key of its own
        return header(rng) + common(2, 0, rng.getrandbits(32)) + rng.randbytes(8 + 16 + 8)
    return header(rng) + common(rng.randrange(256), rng.randrange(65536), rng.getrandbits(32)) + \
        rng.randbytes(rng.randrange(0, 1200))


def main():
    port, seconds, rate, seed = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
    sent = 0
    start = time.monotonic()
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        due = int(elapsed * rate)
        while sent < due:
            try:
                rng.choice(socks).sendto(datagram(rng), ("127.0.0.1", port))
            except OSError:
                pass
            sent += 1
        time.sleep(0.005)
    print(f"flood sent={sent}")


main()
