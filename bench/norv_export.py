#!/usr/bin/env python3
"""How long `norv export` takes beside one streamed `list` of the same store: starts the daemon with
a temporary HOME, seeds N records with the team's load generator, then alternates one whole
`list` (loadgen, 1 connection x 1 request) with `norv export` in each format written to
/dev/null, and prints each time, the ratio to the listing and norv's peak memory.

    python3 bench/norv_export.py --daemon build/NorvSync --norv build/norv --records 1000000 \\
        [--loadgen /tmp/norv-bench-tools/loadgen] [--rounds 2] [--store FILE]

--store starts from a copy of a store file seeded before (it must hold --records records);
--other-norv times another build of norv the same way.
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile
import time


def wait_ready(daemon):
    for line in daemon.stdout:
        if "Ready" in line:
            return
    raise SystemExit("the daemon did not become ready")


def run_loadgen(loadgen, socket, *arguments):
    out = subprocess.run([loadgen, *arguments, "--socket", socket], capture_output=True, text=True, check=True).stdout
    return json.loads(next(line for line in out.splitlines() if line.startswith('{"tool":"loadgen"')))


def timed(command, env):
    """Seconds and the peak resident memory (kB) of one run of `command`, its output discarded."""
    began = time.monotonic()
    with open(os.devnull, "w") as sink:
        child = subprocess.Popen(command, env=env, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - began
    if status != 0:
        raise SystemExit("%s failed (status %d)" % (" ".join(command), status))
    return seconds, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--norv", default="build/norv")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--store")
    parser.add_argument("--other-norv", help="another build of norv to time the same way, e.g. an older one")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, ".local/share/orbwell")
        socket = os.path.join(data, "norv.sock")
        if args.store:
            os.makedirs(data, mode=0o700)
            shutil.copy(args.store, os.path.join(data, "orbwell.store"))
        env = dict(os.environ, HOME=home)
        env.pop("XDG_DATA_HOME", None)
        daemon = subprocess.Popen([args.daemon], env=env, stdout=subprocess.PIPE, text=True)
        try:
            wait_ready(daemon)
            if not args.store:
                began = time.monotonic()
                run_loadgen(args.loadgen, socket, "seed", "--count", str(args.records))
                print("seeded %d records in %.0f s" % (args.records, time.monotonic() - began))
            for round_number in range(1, args.rounds + 1):
                listing = run_loadgen(args.loadgen, socket, "run", "-w", "list", "-c", "1", "-k", "1", "-n", "1",
                                      "--keys", str(args.records), "--timeout", "600", "-d", "600", "--warmup", "0")
                list_seconds = listing["latency_us"]["max"] / 1e6
                print("round %d: one list          %6.2f s  (%d bytes)" % (round_number, list_seconds,
                                                                        listing["bytes_in"]))
                norvs = [("norv", args.norv)] + ([("other norv", args.other_norv)] if args.other_norv else [])
                for name, norv in norvs:
                    for export_format in ("ndjson", "csv"):
                        seconds, peak_kb = timed([norv, "export", "--format", export_format], env)
                        print("round %d: %s export %-6s %6.2f s  = %.2fx the list; peak memory %.1f MB" % (
                            round_number, name, export_format, seconds, seconds / list_seconds, peak_kb / 1024))
        finally:
            daemon.terminate()
            daemon.wait()


if __name__ == "__main__":
    main()
