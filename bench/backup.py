#!/usr/bin/env python3
"""A backup of a large store while clients write: seeds N records with loadgen, then has 4
clients upsert (one request in flight each) for a while alone and then while a `backup` request
copies the store; prints how long the backup took and the writers' latency percentiles in both
phases (only the writes made while the backup ran count in the second).

    python3 bench/backup.py --daemon build/NorvSync [--records 1000000] [--loadgen PATH]
"""

import argparse
import json
import os
import socket
import statistics
import tempfile
import threading
import time

from seeded_daemon import seeded_daemon

WRITERS = 4


def connect(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    return sock, sock.makefile("rb")


def answer(sock, reader, request):
    sock.sendall((json.dumps(request, separators=(",", ":")) + "\n").encode())
    while True:
        line = reader.readline()
        if line.startswith(b'{"id"'):
            return json.loads(line)


def record(writer, n):
    return {"uuid": "%08x-0000-4000-8000-%012x" % (0xB0000000 + writer, n), "date": "2024-05-%02d" % (n % 28 + 1),
            "raw": "CARD %d" % n, "desc": "Backup bench", "amount": -1.25 - n % 100, "account": "Main",
            "cat": "Food", "sub": "", "tags": [], "type": "DEBIT", "needsReview": False, "importedAt": "",
            "modifiedAt": ""}


def write_until(path, writer, stop, samples):
    sock, reader = connect(path)
    n = 0
    while not stop.is_set():
        began = time.perf_counter()
        reply = answer(sock, reader, {"id": n, "method": "upsert", "params": {"transaction": record(writer, n)}})
        ended = time.perf_counter()
        if "result" not in reply:
            raise SystemExit("upsert answered %s" % reply)
        samples.append((began, ended))
        n += 1


def percentiles(samples, start, end):
    latencies = sorted((e - b) * 1000 for b, e in samples if b >= start and e <= end)
    if not latencies:
        return 0, 0, 0
    return len(latencies), statistics.median(latencies), latencies[max(int(len(latencies) * 0.99) - 1, 0)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--alone", type=float, default=10, help="seconds of writing without a backup")
    args = parser.parse_args()
    with seeded_daemon(args.daemon, args.loadgen, args.records) as (path, store, daemon), \
            tempfile.TemporaryDirectory() as folder:
        stop, samples = threading.Event(), [[] for _ in range(WRITERS)]
        writers = [threading.Thread(target=write_until, args=(path, w, stop, samples[w])) for w in range(WRITERS)]
        for writer in writers:
            writer.start()
        time.sleep(1)
        alone_from = time.perf_counter()
        time.sleep(args.alone)
        alone_to = backup_from = time.perf_counter()
        sock, reader = connect(path)
        copy = os.path.join(folder, "copy.store")
        reply = answer(sock, reader, {"id": 1, "method": "backup", "params": {"path": copy}})
        backup_to = time.perf_counter()
        time.sleep(0.5)
        stop.set()
        for writer in writers:
            writer.join()
        if "result" not in reply:
            raise SystemExit("backup answered %s" % reply)
        every = [s for w in samples for s in w]
        held = reply["result"]["backup"]
        print("store %.1f MiB, backup of %d transactions (%.1f MiB) in %.2f s" % (
            os.path.getsize(store) / 2**20, held["transactions"], held["bytes"] / 2**20, backup_to - backup_from))
        for name, (begin, end) in (("writers alone", (alone_from, alone_to)),
                                   ("writers during the backup", (backup_from, backup_to))):
            count, p50, p99 = percentiles(every, begin, end)
            print("%-26s %6d upserts  p50 %7.2f ms  p99 %7.2f ms" % (name, count, p50, p99))


if __name__ == "__main__":
    main()
