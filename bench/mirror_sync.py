#!/usr/bin/env python3
"""The mirror between two devices through a local PostgreSQL server started for the run:

  latency     one upsert on device A until device B announces {"event":"sync"} (N samples)
  bulk        100,000 upserts seeded on A (pipelined, loadgen) until B holds all of them
  throughput  durable upserts per second on one daemon with the mirror on and off, alternating,
              and with the server unreachable
  scale       (--scale N) a store of N records mirrored for the first time, under a light client
              load (errors, get p99); a new device joining that server until verified in step; a
              verification that finds nothing (time, size of the server's digest answer)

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
import threading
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
    def __init__(self, daemon, cluster, home=None, connection=None):
        self.home = home or tempfile.mkdtemp(prefix="norv-bench-home-")
        env = dict(os.environ, HOME=self.home)
        if cluster:
            pgpass = os.path.join(self.home, ".pgpass")
            with open(pgpass, "w") as f:
                f.write("*:*:norv:norv:secret\n")
            os.chmod(pgpass, 0o600)
            env.update(NORV_MIRROR=connection or cluster.connection(), PGPASSFILE=pgpass)
        self.process = subprocess.Popen([daemon], env=env, stdout=subprocess.PIPE, text=True)
        for line in self.process.stdout:
            if "Ready" in line:
                break
        # The log goes on (a repair, an outage): read it so that the daemon never blocks on it.
        log = open(os.path.join(self.home, "daemon.log"), "a")
        threading.Thread(target=lambda: [(log.write(line), log.flush()) for line in self.process.stdout], daemon=True).start()
        self.socket_path = os.path.join(self.home, ".local/share/orbwell/norv.sock")

    def stop(self):
        self.process.terminate()
        self.process.wait()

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
    nowhere = "host=/nonexistent-norv-bench dbname=norv user=norv"
    mirrored, alone = Device(daemon, cluster), Device(daemon, None)
    unreachable = Device(daemon, cluster, connection=nowhere)
    try:
        rates = {"on": [], "off": [], "unreachable": []}
        client, _ = mirrored.connect()
        for _ in range(rounds):
            rates["on"].append(upsert_rate(mirrored, loadgen, seconds))
            began = time.monotonic()
            while call(client, {"id": 1, "method": "mirror.status"})["result"]["mirror"]["pending"]:
                time.sleep(0.05)
            drained = time.monotonic() - began
            rates["off"].append(upsert_rate(alone, loadgen, seconds))
            rates["unreachable"].append(upsert_rate(unreachable, loadgen, seconds))
            print("  round: on %.0f/s (outbox drained %.1f s after), off %.0f/s, server unreachable %.0f/s" % (
                rates["on"][-1], drained, rates["off"][-1], rates["unreachable"][-1]))
        on, off = statistics.median(rates["on"]), statistics.median(rates["off"])
        away = statistics.median(rates["unreachable"])
        print("throughput upsert 4x16: mirror on %.0f/s, off %.0f/s, ratio %.2f; server unreachable %.0f/s, "
              "ratio %.2f (medians of %d rounds)" % (on, off, on / off, away, away / off, rounds))
    finally:
        mirrored.close()
        alone.close()
        unreachable.close()


def mirror_state(client):
    return call(client, {"id": 1, "method": "mirror.status"})["result"]["mirror"]


def total_count(client):
    return call(client, {"id": 1, "method": "stats"})["result"]["stats"]["totalCount"]


def wait_in_step(device, timeout, count=None):
    """Seconds until the device holds `count` records and a verification found it in step with
    the server (records still on their way out, under a client load, left aside)."""
    client, _ = device.connect()
    began = time.monotonic()
    while time.monotonic() - began < timeout:
        state = mirror_state(client)
        if state.get("inStep") and (count is None or total_count(client) >= count):
            return time.monotonic() - began
        time.sleep(0.2)
    raise RuntimeError("not in step within %d s: %s" % (timeout, mirror_state(client)))


class ClientLoad:
    """Light client traffic (1 x 1, gets and a few upserts) in 5-second runs until stopped."""

    def __init__(self, device, loadgen, keys):
        self.runs, self.stopping = [], False
        self.thread = threading.Thread(target=self.run, args=(device, loadgen, keys))
        self.thread.start()

    def run(self, device, loadgen, keys):
        while not self.stopping:
            out = subprocess.run([loadgen, "--socket", device.socket_path, "-w", "mixed", "--mix", "get=90,upsert=10",
                                  "--keys", str(keys), "--seed", "11", "-c", "1", "-k", "1", "-d", "5", "--warmup", "0"],
                                 capture_output=True, text=True).stdout
            lines = out.strip().splitlines()
            if lines:
                self.runs.append(json.loads(lines[-1]))

    def stop(self):
        self.stopping = True
        self.thread.join()
        errors = sum(run["errors"] for run in self.runs)
        p99 = max((run["ops"]["get"]["p99"] for run in self.runs if "get" in run["ops"]), default=0)
        return "%d runs, %d upsert/get errors, get p99 at most %.1f ms" % (len(self.runs), errors, p99 / 1000)


def server_count(cluster):
    out = subprocess.run(cluster.as_user + [os.path.join(pg_bin(), "psql"), "-h", cluster.dir, "-U", "norv", "norv",
                                            "-Atc", "SELECT count(*) FROM norvsync.changes"],
                         capture_output=True, text=True, env=dict(os.environ, PGPASSWORD="secret"))
    return int(out.stdout.strip() or 0)


def digest_answer_bytes(cluster):
    sql = ("COPY (SELECT ('x' || substr(m, 1, 3))::bit(12)::int AS b, count(*), sum(('x' || substr(m, 4, 16))"
           "::bit(64)::bigint)::text FROM (SELECT digest AS m FROM norvsync.changes) r "
           "GROUP BY b) TO STDOUT")
    out = subprocess.run(cluster.as_user + [os.path.join(pg_bin(), "psql"), "-h", cluster.dir, "-U", "norv", "norv",
                                            "-c", sql], capture_output=True, env=dict(os.environ, PGPASSWORD="secret"))
    return len(out.stdout)


def seeded_home(daemon, loadgen, count, kept):
    """A HOME whose store holds `count` records, never mirrored; copied from `kept` when that
    file exists (and kept there otherwise), as seeding a million takes minutes."""
    home = tempfile.mkdtemp(prefix="norv-bench-home-")
    store = os.path.join(home, ".local/share/orbwell/orbwell.store")
    if kept and os.path.exists(kept):
        os.makedirs(os.path.dirname(store), mode=0o700)
        shutil.copyfile(kept, store)
        return home
    lone = Device(daemon, None, home=home)
    began = time.monotonic()
    subprocess.run([loadgen, "seed", "--socket", lone.socket_path, "--count", str(count), "--seed", "11"], check=True,
                   stdout=subprocess.DEVNULL)
    print("scale: %d records seeded without a mirror in %.0f s" % (count, time.monotonic() - began))
    lone.stop()
    if kept:
        shutil.copyfile(store, kept)
    return home


def scale(daemon, cluster, loadgen, count, kept):
    home = seeded_home(daemon, loadgen, count, kept)

    first = Device(daemon, cluster, home=home)
    held, _ = first.connect()
    count = total_count(held)
    load = ClientLoad(first, loadgen, count)
    began = time.monotonic()
    while server_count(cluster) < count:
        time.sleep(0.5)
    pushed = time.monotonic() - began
    meanwhile = load.stop()
    took = wait_in_step(first, 1800)
    print("first mirroring of %d records: %.1f s until the server held them all (client load meanwhile: %s); "
          "verified in step %.1f s later, the load stopped" % (count, pushed, meanwhile, took))
    client, _ = first.connect()
    expected = total_count(client)

    began = time.monotonic()
    joiner = Device(daemon, cluster)
    took = wait_in_step(joiner, 1800, expected)
    print("a new device joins a server of %d records: %.1f s until it holds them all, verified in step" % (
        expected, time.monotonic() - began))
    joiner.stop()
    began = time.monotonic()
    again = Device(daemon, cluster, home=joiner.home)
    took = wait_in_step(again, 600)
    print("verification that finds nothing, %d records: %.1f s from start until verified in step; the server's "
          "digest answer is %d bytes" % (expected, time.monotonic() - began, digest_answer_bytes(cluster)))
    again.close()
    first.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--loadgen", default="/tmp/norv-bench-tools/loadgen")
    parser.add_argument("--samples", type=int, default=200)
    parser.add_argument("--bulk", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--scale", type=int, default=0, help="records for the scale figures (0: skipped)")
    parser.add_argument("--only", choices=["latency", "throughput", "scale"], help="one part alone")
    parser.add_argument("--seeded-store", help="a file to keep the seeded store in, and take it from next time")
    args = parser.parse_args()
    cluster = Cluster()
    try:
        if args.only in (None, "latency"):
            a, b = Device(args.daemon, cluster), Device(args.daemon, cluster)
            try:
                latency(a, b, args.samples)
                bulk(a, b, args.loadgen, args.bulk)
            finally:
                a.close()
                b.close()
        if args.only in (None, "throughput"):
            throughput(args.daemon, cluster, args.loadgen, args.rounds, args.seconds)
        if args.scale and args.only in (None, "scale"):
            scale(args.daemon, cluster, args.loadgen, args.scale, args.seeded_store)
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
