#!/usr/bin/env python3
"""Listing pages at a large store, over the socket: a search with `limit` 50 for words of every
kind (common, rare, none, one and two letters, common or found nowhere, non-ASCII), `limit` 200
pages of a 90-day range, a category, an account and a category in the largest account, and a page
at offset 900,000. Takes a store kept by report.py (--keep), waits until the daemon has indexed
every row for searching (and prints how long that took and what it added to the file), then
prints p50 and p99 of each shape.

    python3 bench/list_pages.py --daemon build/NorvSync --store /tmp/report-1m.store [--rounds 50]
"""

import argparse
import os
import sqlite3
import time

from report import timed_calls
from seeded_daemon import seeded_daemon


def wait_until_indexed(store):
    began = time.monotonic()
    while True:
        try:
            with sqlite3.connect(store, timeout=60) as database:
                waiting = database.execute("SELECT count(*) FROM search_pending").fetchone()[0]
        except sqlite3.OperationalError:
            waiting = -1  # the daemon is still bringing the file up to date
        if waiting == 0:
            return time.monotonic() - began
        time.sleep(0.5)


def shapes(store):
    with sqlite3.connect(store) as database:
        newest = database.execute("SELECT date(max(date) / 1000000, 'unixepoch') FROM transactions").fetchone()[0]
        category = database.execute("SELECT cat FROM transactions GROUP BY cat ORDER BY count(*) LIMIT 1").fetchone()[0]
        account = database.execute("SELECT account FROM transactions GROUP BY account ORDER BY count(*) LIMIT 1").fetchone()[0]
        largest = database.execute("SELECT account FROM transactions GROUP BY account ORDER BY count(*) DESC LIMIT 1").fetchone()[0]
    start = time.strftime("%Y-%m-%d", time.gmtime(time.mktime(time.strptime(newest, "%Y-%m-%d")) - 89 * 86400))
    words = ["pharmacy", "ramen", "Müller", "a", "ph", "zzqx", "REF 98013", "zq", "\u03a3"]
    return ([("search %r" % word, {"search": word, "limit": 50}) for word in words] +
            [("90 days to %s" % newest, {"from": start, "to": newest, "limit": 200}),
             ("category %r" % category, {"category": category, "limit": 200}),
             ("account %r" % account, {"account": account, "limit": 200}),
             ("category %r in %r" % (category, largest), {"category": category, "account": largest, "limit": 200}),
             ("offset 900,000", {"limit": 50, "offset": 900000})])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--store", required=True)
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    with seeded_daemon(args.daemon, None, 0, reuse=args.store) as (path, store, daemon):
        size = os.path.getsize(store)
        print("every row indexed for searching after %.1f s; the store file grew from %.0f MB to %.0f MB" %
              (wait_until_indexed(store), size / 1e6, os.path.getsize(store) / 1e6))
        for name, params in shapes(store):
            result, _, p50, p99 = timed_calls(path, "list", params, args.rounds)
            rows = result["count"]
            print("list %-34s %4d rows  p50 %8.2f ms  p99 %8.2f ms" % (name, rows, p50, p99))


if __name__ == "__main__":
    main()
