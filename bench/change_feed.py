#!/usr/bin/env python3
"""The change feed measured against a daemon of its own (temporary HOME):

  - commit to a subscriber's event: a write through the daemon, from its answer to the event
  - another program's commit (Python's sqlite3) to a subscriber's event
  - durable upserts 16 x 16 (loadgen, count-bounded) with no subscriber, then with 10 that read
  - reading the whole log with `changes`, page by page: entries per second, the daemon's memory
  - the store's size with the change log, beside its size without the log's pages (dbstat), and
    its entries beside the records

    python3 bench/change_feed.py --daemon build/NorvSync [--records 100000] [--loadgen PATH]
"""

import argparse
import json
import re
import socket
import sqlite3
import statistics
import subprocess
import threading
import time

from seeded_daemon import seeded_daemon


class Line:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, obj):
        self.sock.sendall((json.dumps(obj, separators=(",", ":")) + "\n").encode())

    def read(self):
        return json.loads(self.read_raw())

    def read_raw(self):
        chunks, end = [self.buffer], self.buffer.find(b"\n")
        while end < 0:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            chunks.append(chunk)
            end = chunk.find(b"\n")
        self.buffer = b"".join(chunks)
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def record(n):
    return {"uuid": "BE4C0000-0000-4000-8000-%012d" % n, "date": "2024-03-07", "raw": "RAW", "desc": "D",
            "amount": -1.5, "account": "A", "cat": "C", "sub": "S", "tags": [], "type": "DEBIT",
            "needsReview": False, "importedAt": "", "modifiedAt": ""}


def subscribe(path):
    client = Line(path)
    client.send({"id": 1, "method": "changes.subscribe"})
    client.read()
    return client


def wait_for_key(subscriber, key):
    while True:
        event = subscriber.read()
        if any(change["key"] == key for change in event.get("changes", [])):
            return time.perf_counter()


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples) * 1000, samples[int(len(samples) * 0.99) - 1] * 1000


def through_daemon(path, rounds=300):
    subscriber, writer = subscribe(path), Line(path)
    samples = []
    for n in range(rounds):
        writer.send({"id": n + 10, "method": "upsert", "params": {"transaction": record(n)}})
        writer.read()
        answered = time.perf_counter()
        samples.append(wait_for_key(subscriber, record(n)["uuid"]) - answered)
    print("write through the daemon -> event:  p50 %.3f ms  p99 %.3f ms  (%d writes)" % (*percentiles(samples), rounds))


def from_program(path, store, rounds=50):
    subscriber = subscribe(path)
    database = sqlite3.connect(store, timeout=5)
    samples = []
    for n in range(rounds):
        key = record(n)["uuid"]
        database.execute("UPDATE transactions SET \"desc\" = ? WHERE pk = (SELECT min(pk) FROM transactions)",
                         ("program %d" % n,))
        database.commit()
        committed = time.perf_counter()
        while True:
            event = subscriber.read()
            if event.get("changes") and any(c["source"] == "program" for c in event["changes"]):
                samples.append(time.perf_counter() - committed)
                break
        del key
    print("another program's commit -> event:   p50 %.1f ms  p99 %.1f ms  (%d commits)" % (*percentiles(samples), rounds))


def upserts(loadgen, path, run_id):
    out = subprocess.run([loadgen, "run", "--socket", path, "-w", "upsert", "-c", "16", "-k", "16", "-n", "20000",
                          "--run-id", str(run_id)], capture_output=True, text=True, check=True).stdout
    return json.loads(next(l for l in out.splitlines() if l.startswith('{"tool":"loadgen"')))["rps"]


def with_readers(path, count, work):
    readers = [subscribe(path) for _ in range(count)]
    stop = threading.Event()

    def drain(client):
        client.sock.settimeout(0.5)
        while not stop.is_set():
            try:
                client.sock.recv(1 << 20)
            except (socket.timeout, OSError):
                pass

    threads = [threading.Thread(target=drain, args=(r,)) for r in readers]
    for t in threads:
        t.start()
    try:
        return work()
    finally:
        stop.set()
        for t in threads:
            t.join()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmRSS"))


def whole_log(path, pid, parse):
    """Pages of 10,000 from 0. With parse=False the client only finds the cursor at the line's end
    and counts the entries, so that the figure is the daemon's rather than Python's json."""
    client = Line(path)
    before, peak, cursor, entries = rss_kib(pid), 0, 0, 0
    tail = re.compile(rb'"cursor":(\d+),"more":(true|false)\}\}$')
    began = time.perf_counter()
    while True:
        client.send({"id": 1, "method": "changes", "params": {"since": cursor, "limit": 10000}})
        if parse:
            result = client.read()["result"]
            entries, cursor, more = entries + len(result["changes"]), result["cursor"], result["more"]
        else:
            line = client.read_raw()
            found = tail.search(line)
            entries, cursor, more = entries + line.count(b'{"n":'), int(found.group(1)), found.group(2) == b"true"
        peak = max(peak, rss_kib(pid))
        if not more:
            break
    seconds = time.perf_counter() - began
    print("changes since 0, pages of 10,000%s: %d entries in %.2f s = %.0f entries/s; daemon RSS %+.1f MiB"
          % (" (parsed)" if parse else " (counted)", entries, seconds, entries / seconds, (peak - before) / 1024))


def sizes(store):
    database = sqlite3.connect(store)
    total = database.execute("SELECT sum(pgsize) FROM dbstat").fetchone()[0]
    log = database.execute("SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'change_log%'").fetchone()[0]
    entries = database.execute("SELECT count(*) FROM change_log").fetchone()[0]
    records = database.execute("SELECT (SELECT count(*) FROM transactions) + (SELECT count(*) FROM sessions)").fetchone()[0]
    print("store size: %.1f MiB, of which the change log %.1f MiB: %.3fx the store without it"
          % (total / 2**20, log / 2**20, total / (total - log)))
    print("change log: %d entries for %d records (older entries wait for the writer's upkeep)" % (entries, records))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--records", type=int, default=100000)
    args = parser.parse_args()
    with seeded_daemon(args.daemon, args.loadgen, args.records) as (path, store, daemon):
        through_daemon(path)
        from_program(path, store)
        alone = upserts(args.loadgen, path, 1)
        watched = with_readers(path, 10, lambda: upserts(args.loadgen, path, 2))
        again = upserts(args.loadgen, path, 3)
        print("upserts 16 x 16: %.0f/s with no subscriber, %.0f/s with 10, %.0f/s with none again: %.2fx"
              % (alone, watched, again, watched / ((alone + again) / 2)))
        whole_log(path, daemon.pid, parse=True)
        whole_log(path, daemon.pid, parse=False)
        sizes(store)

if __name__ == "__main__":
    main()
