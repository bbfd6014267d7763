#!/usr/bin/env python3
"""Point reads against pings in one run: a daemon seeded with N records (or given a kept store),
then loadgen's `get` 4 x 16, `ping` 4 x 16 and `get` 1 x 1; prints the rates, the ratio of the
first two, and the single get's p50 and p99. Several --daemon are measured in turn, the whole
round --rounds times, so that builds compared share one sitting.

    python3 bench/point_reads.py --daemon build/NorvSync [--daemon OTHER ...] [--records 100000]
                                 [--store KEPT.store] [--rounds 3] [--seconds 5]

Pin it to two cores to measure as on the target machine: taskset -c 0,1 python3 bench/point_reads.py
"""

import argparse
import json
import subprocess

from seeded_daemon import seeded_daemon


def run_loadgen(loadgen, path, workload, connections, inflight, seconds, keys):
    output = subprocess.run([loadgen, "-s", path, "-w", workload, "-c", str(connections), "-k", str(inflight),
                             "-d", str(seconds), "--keys", str(keys)], capture_output=True, text=True, check=True)
    summary = json.loads(output.stdout.strip().splitlines()[-1])
    if summary["violations"]["total"] or summary["errors"]:
        raise SystemExit("%s answered wrongly: %s" % (workload, output.stdout[-2000:]))
    return summary


def measure(daemon, loadgen, records, store, seconds):
    with seeded_daemon(daemon, loadgen, records, reuse=store) as (path, _, _):
        gets = run_loadgen(loadgen, path, "get", 4, 16, seconds, records)
        pings = run_loadgen(loadgen, path, "ping", 4, 16, seconds, records)
        single = run_loadgen(loadgen, path, "get", 1, 1, seconds, records)
    return gets["rps"], pings["rps"], single["rps"], single["latency_us"]["p50"], single["latency_us"]["p99"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", action="append", required=True)
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--store", help="a kept store of --records records, copied in instead of seeding")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    print("%-32s %12s %12s %7s %12s %9s %9s" % ("daemon", "get 4x16/s", "ping 4x16/s", "ratio", "get 1x1/s",
                                              "p50 us", "p99 us"))
    for _ in range(args.rounds):
        for daemon in args.daemon:
            gets, pings, single, p50, p99 = measure(daemon, args.loadgen, args.records, args.store, args.seconds)
            print("%-32s %12.0f %12.0f %7.3f %12.0f %9.1f %9.1f" % (daemon[-32:], gets, pings, gets / pings, single,
                                                                  p50, p99), flush=True)


if __name__ == "__main__":
    main()
