#!/usr/bin/env python3
"""The mirror between two devices through a local PostgreSQL server started for the run:

  latency     one upsert on device A until device B announces {"event":"sync"} (N samples)
  bulk        100,000 upserts seeded on A (pipelined, loadgen) until B holds all of them
  throughput  durable upserts per second on one daemon with the mirror on and off, alternating

    python3 bench/mirror_sync.py --daemon build/NorvSync --loadgen /tmp/norv-bench-tools/loadgen

Run as root, the server runs as the "postgres" user (it refuses root). Prints one line per figure.
"""

import argparse
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


def pg_bin():
    versions = sorted(os.listdir("/usr/lib/postgresql"))
    return "/usr/lib/postgresql/%s/bin" % versions[-1]


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvpg-bench-")
        os.chmod(self.dir, 0o777)
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        pwfile = os.path.join(self.dir, "pw")
        with open(pwfile, "w") as f:
            f.write("secret\n")
        os.chmod(pwfile, 0o644)
        self.run("initdb", "-D", self.dir + "/data", "-U", "norv", "--pwfile", pwfile, "-A", "scram-sha-256")
        self.run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/log", "-w", "start", "-o",
                 "-c listen_addresses='' -c unix_socket_directories=%s -c fsync=on" % self.dir)
        self.run("createdb", "-h", self.dir, "-U", "norv", "norv", env={"PGPASSWORD": "secret"})

    def run(self, program, *args, env=None):
        subprocess.run(self.as_user + [os.path.join(pg_bin(), program), *args], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))

    def connection(self):
        return "host=%s dbname=norv user=norv" % self.dir

    def close(self):
        self.run("pg_ctl", "-D", self.dir + "/data", "-m", "fast", "-w", "stop")
        shutil.rmtree(self.dir, ignore_errors=True)


class Device:
    def __init__(self, daemon, cluster):
        self.home = tempfile.mkdtemp(prefix="norv-bench-home-")
        env = dict(os.environ, HOME=self.home)
        if cluster:
            pgpass = os.path.join(self.home, ".pgpass")
            with open(pgpass, "w") as f:
                f.write("*:*:norv:norv:secret\n")
            os.chmod(pgpass, 0o600)
            env.update(NORV_MIRROR=cluster.connection(), PGPASSFILE=pgpass)
        self.process = subprocess.Popen([daemon], env=env, stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            if "Ready" in line:
                break
        self.socket_path = os.path.join(self.home, ".local/share/orbwell/norv.sock")

    def connect(self):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.socket_path)
        return s.makefile("rwb", buffering=0), s

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def call(stream, request):
    """The answer to `request`; sync events that come first are passed over."""
    stream.write((json.dumps(request) + "\n").encode())
    while True:
        answer = json.loads(stream.readline())
        if "event" not in answer:
            return answer


def record(n):
    return {"uuid": "0000BE00-0000-4000-8000-%012d" % n, "date": "2024-05-01", "raw": "CARD %d" % n,
            "desc": "Latency probe", "amount": -1.5, "account": "Main", "cat": "Food", "sub": "Sub",
            "tags": [], "type": "DEBIT", "needsReview": False, "importedAt": "", "modifiedAt": ""}


def latency(a, b, samples):
    writer, writer_socket = a.connect()
    watcher, watcher_socket = b.connect()
    times = []
    for n in range(samples):
        began = time.monotonic()
        answer = call(writer, {"id": n, "method": "upsert", "params": {"transaction": record(n)}})
        assert answer.get("result", {}).get("ok"), answer
        readable, _, _ = select.select([watcher_socket], [], [], 10)
        assert readable, "no sync event on B within 10 s (sample %d)" % n
        line = watcher.readline()
        assert b'"sync"' in line, line
        times.append((time.monotonic() - began) * 1000)
        time.sleep(0.02)
    times.sort()
    print("latency A->B sync event: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d samples)" % (
        statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1], samples))


def bulk(a, b, loadgen, count):
    client, _ = b.connect()
    began = time.monotonic()
    subprocess.run([loadgen, "seed", "--socket", a.socket_path, "--count", str(count), "--seed", "9"], check=True,
                   stdout=subprocess.DEVNULL)
    written = time.monotonic() - began
    while True:
        total = call(client, {"id": 1, "method": "stats"})["result"]["stats"]["totalCount"]
        if total >= count:
            break
        time.sleep(0.05)
    print("bulk: %d upserts written on A in %.1f s, all on B after %.1f s" % (count, written, time.monotonic() - began))


def upsert_rate(device, loadgen, seconds):
    out = subprocess.run([loadgen, "--socket", device.socket_path, "-w", "upsert", "-c", "4", "-k", "16", "-d",
                          str(seconds), "--keys", "0", "--new-ratio", "1", "--run-id", str(int(time.time()))],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["rps"]


def throughput(daemon, cluster, loadgen, rounds, seconds):
    mirrored, alone = Device(daemon, cluster), Device(daemon, None)
    try:
        rates = {"on": [], "off": []}
        client, _ = mirrored.connect()
        for _ in range(rounds):
            rates["on"].append(upsert_rate(mirrored, loadgen, seconds))
            began = time.monotonic()
            while call(client, {"id": 1, "method": "mirror.status"})["result"]["mirror"]["pending"]:
                time.sleep(0.05)
            drained = time.monotonic() - began
            rates["off"].append(upsert_rate(alone, loadgen, seconds))
            print("  round: on %.0f/s (outbox drained %.1f s after), off %.0f/s" % (rates["on"][-1], drained,
                                                                                rates["off"][-1]))
        on, off = statistics.median(rates["on"]), statistics.median(rates["off"])
        print("throughput upsert 4x16: mirror on %.0f/s, off %.0f/s, ratio %.2f (medians of %d rounds)" % (
            on, off, on / off, rounds))
    finally:
        mirrored.close()
        alone.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--bulk", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    cluster = Cluster()
    try:
        a, b = Device(args.daemon, cluster), Device(args.daemon, cluster)
        try:
            latency(a, b, args.samples)
            bulk(a, b, args.loadgen, args.bulk)
        finally:
            a.close()
            b.close()
        throughput(args.daemon, cluster, args.loadgen, args.rounds, args.seconds)
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
