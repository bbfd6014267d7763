#!/usr/bin/env python3
"""The report method at a large store: seeds N records with loadgen (5 years of days), spreads
them over 20 years with one UPDATE from another program (the store's triggers keep the sums),
then times `report` over the socket: by month and category for all of it, by category and
account, and by month over a range that cuts its first and last month.

    python3 bench/report.py --daemon build/NorvSync [--records 1000000] [--loadgen PATH] [--keep FILE]

--keep FILE: the seeded store is kept in FILE and, when FILE exists, used instead of seeding again.
"""

import argparse
import json
import os
import socket
import sqlite3
import statistics
import time

from seeded_daemon import seeded_daemon


def call(sock, reader, request):
    """The answer's line as it arrives (event lines passed over), not yet parsed."""
    sock.sendall((json.dumps(request, separators=(",", ":")) + "\n").encode())
    while True:
        line = reader.readline()
        if line.startswith(b'{"id"'):
            return line


def timed_calls(path, method, params, rounds):
    """The last answer, its line's length, and p50 and p99 of the latency to the whole answer line
    (Python's json is left out of the figure)."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    reader = sock.makefile("rb")
    samples, line = [], b""
    for n in range(rounds):
        began = time.perf_counter()
        line = call(sock, reader, {"id": n, "method": method, "params": params})
        samples.append((time.perf_counter() - began) * 1000)
    answer = json.loads(line)
    if "result" not in answer:
        raise SystemExit("%s answered %s" % (method, answer))
    samples.sort()
    return answer["result"], len(line), statistics.median(samples), samples[max(0, int(len(samples) * 0.99) - 1)]


def timed(path, params, rounds):
    result, size, p50, p99 = timed_calls(path, "report", params, rounds)
    return len(result["report"]), size, p50, p99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--keep")
    args = parser.parse_args()
    reuse = args.keep if args.keep and os.path.exists(args.keep) else None
    with seeded_daemon(args.daemon, args.loadgen, args.records, reuse) as (path, store, daemon):
        database = sqlite3.connect(store, timeout=60)
        if not reuse:
            day = 86400 * 1000000
            database.execute("UPDATE transactions SET date = date - (pk % 4) * 1826 * ?", (day,))
            database.commit()
            if args.keep:
                with sqlite3.connect(args.keep) as kept:
                    database.backup(kept)
        first, last = database.execute("SELECT date(min(date) / 1000000, 'unixepoch'), "
                                       "date(max(date) / 1000000, 'unixepoch') FROM transactions").fetchone()
        database.close()
        print("%d records from %s to %s" % (args.records, first, last))
        for name, params in (("by month, category", {"groupBy": ["month", "category"]}),
                             ("by category, account", {"groupBy": ["category", "account"]}),
                             ("by month, 2010-03-15..2019-06-10", {"groupBy": ["month"], "from": "2010-03-15",
                                                                   "to": "2019-06-10"})):
            groups, size, p50, p99 = timed(path, params, args.rounds)
            print("report %-34s %5d groups (%7d bytes)  p50 %7.2f ms  p99 %7.2f ms" % (name, groups, size, p50, p99))

if __name__ == "__main__":
    main()
