#!/usr/bin/env python3
"""What a client that holds an unread whole listing costs the store's write-ahead log: a daemon at
N rows, one client that asks for the whole listing and never reads it, and meanwhile loadgen's
durable upserts (16 connections x 16 in flight) for S seconds. Prints the largest size the `-wal`
file reached (polled every 20 ms) and the upserts' rate.

    python3 bench/unread_listing_log.py --daemon build/NorvSync [--rows 100000] [--seconds 60] [--store FILE]

--store FILE: a store kept from an earlier run (bench/report.py --keep makes one) is copied in
instead of seeding.
"""

import argparse
import json
import os
import socket
import subprocess
import threading
import time

from seeded_daemon import seeded_daemon


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--store")
    parser.add_argument("--no-listing", action="store_true", help="the same writes without the unread listing")
    args = parser.parse_args()

    with seeded_daemon(args.daemon, args.loadgen, args.rows, reuse=args.store) as (path, store, _):
        wal = store + "-wal"
        listing = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listing.connect(path)
        if not args.no_listing:
            listing.sendall(b'{"id":1,"method":"list"}\n')
        time.sleep(1)  # the listing has begun and filled what the socket holds

        peak, done = [0], threading.Event()

        def poll():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], os.stat(wal).st_size)
                except FileNotFoundError:
                    pass
                time.sleep(0.02)

        poller = threading.Thread(target=poll)
        poller.start()
        run = subprocess.run([args.loadgen, "-s", path, "-w", "upsert", "-c", "16", "-k", "16", "-d", str(args.seconds),
                              "--keys", str(args.rows)], capture_output=True, text=True)
        done.set()
        poller.join()
        line = next((l for l in run.stdout.splitlines() if l.startswith('{"tool":"loadgen"')), "{}")
        rate = json.loads(line).get("rps", 0)
        print("rows %d  upserts 16 x 16 for %d s: %.0f/s  -wal peak %.1f MiB" %
              (args.rows, args.seconds, rate, peak[0] / 1048576))


if __name__ == "__main__":
    main()
