#!/usr/bin/env python3
"""What a categorisation costs: a daemon at N rows (days, categories and accounts spread), then
random records written again with only their category changed, K requests in flight on one
connection, for S seconds: durable writes per second. Each daemon runs with a temporary HOME.

    python3 bench/recategorise.py --daemon build/NorvSync [--daemon OTHER ...] [--rows 100000] [--seconds 10]

Several --daemon: each is measured in turn, the whole round --rounds times.
"""

import argparse
import json
import random
import socket
import time

from seeded_daemon import seeded_daemon

CATEGORIES = ["Groceries", "Dining", "Coffee", "Fuel", "Rent", "Travel", "Gifts", "Pharmacy", "Books", "Fees"]
ACCOUNTS = ["Everyday", "Joint", "Savings", "Card", "Travel"]


def record(n, category):
    day = 1 + (n * 7919) % 1800
    return {"uuid": "00000000-0000-4000-8000-%012d" % n, "date": "%04d-%02d-%02d" % (2020 + day // 360, 1 + day // 30 % 12,
                                                                                    1 + day % 28),
            "raw": "CARD %d SHOP" % n, "desc": "Purchase number %d" % n, "amount": -1.25 - n % 300,
            "account": ACCOUNTS[n % 5], "cat": category, "sub": "General", "tags": [], "type": "card_payment",
            "needsReview": False, "importedAt": "2024-01-01T00:00:00.000Z", "modifiedAt": "2024-01-01T00:00:00.000Z"}


def line(request_id, n, category):
    return (json.dumps({"id": request_id, "method": "upsert", "params": {"transaction": record(n, category)}}) +
            "\n").encode()


def pipelined(sock, requests, inflight, seconds=None):
    """Sends the requests keeping `inflight` unanswered; the number answered and the time taken."""
    reader = sock.makefile("rb")
    began, sent, answered = time.perf_counter(), 0, 0
    while answered < len(requests):
        while sent < len(requests) and sent - answered < inflight:
            sock.sendall(requests[sent])
            sent += 1
        if not reader.readline().startswith(b'{"id"'):
            continue
        answered += 1
        if seconds and time.perf_counter() - began > seconds and answered == sent:
            break
    return answered, time.perf_counter() - began


def measure(daemon, rows, seconds, inflight):
    with seeded_daemon(daemon, None, 0) as (path, _, _):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        rng = random.Random(3)
        pipelined(sock, [line(n, n, rng.choice(CATEGORIES)) for n in range(rows)], 1024)
        changes = [line(rows + i, rng.randrange(rows), rng.choice(CATEGORIES)) for i in range(400000)]
        answered, took = pipelined(sock, changes, inflight, seconds)
        return answered / took


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", action="append")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--inflight", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    for _ in range(args.rounds):
        for daemon in args.daemon or ["build/NorvSync"]:
            rate = measure(daemon, args.rows, args.seconds, args.inflight)
            print("%-40s recategorisations, %d in flight: %8.0f/s" % (daemon, args.inflight, rate))


if __name__ == "__main__":
    main()
