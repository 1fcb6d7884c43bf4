#!/usr/bin/env python3
"""A relay for one player on 127.0.0.1 with a chosen one-way delay and loss,
for measuring the duel at a given round trip (lossy_relay has a fixed one).

    delay_relay.py LISTEN_PORT HOST_PORT ONE_WAY_MS LOSS SECONDS SEED

Each way every datagram is dropped with chance LOSS and otherwise delivered
ONE_WAY_MS +- 10 % later. Ends after SECONDS.
"""
import heapq
import random
import select
import socket
import sys
import time


def main():
    listen, host_port = int(sys.argv[1]), int(sys.argv[2])
    delay, loss, seconds = float(sys.argv[3]) / 1000, float(sys.argv[4]), float(sys.argv[5])
    rng = random.Random(int(sys.argv[6]))
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", listen))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind(("127.0.0.1", 0))
    player = None
    queue = []
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, sock, data, to = heapq.heappop(queue)
            sock.sendto(data, to)
        timeout = max(0.0, min(0.05, (queue[0][0] - now) if queue else 0.05))
        ready, _, _ = select.select([front, back], [], [], timeout)
        for s in ready:
            data, addr = s.recvfrom(2048)
            if s is front:
                player = addr
                to, out = ("127.0.0.1", host_port), back
            elif player is None:
                continue
            else:
                to, out = player, front
            if rng.random() < loss:
                continue
            n += 1
            heapq.heappush(queue, (time.monotonic() + delay * rng.uniform(0.9, 1.1), n, out, data, to))


main()
