#!/usr/bin/env python3
"""Soak test of durability: cycles of pipelined upserts and deletes from several clients, the
daemon killed (SIGKILL) or stopped (SIGTERM) at a random moment, restarted, and every record
checked against what the daemon acknowledged.

A write that was answered ok must be there after the restart (a delete: the record must be gone);
a write answered with an error must have left nothing; a write still unanswered when the daemon
went may have happened or not. Not part of the test suite: it runs for minutes.

    python3 scripts/soak.py --cycles 100            # the daemon from build/NorvSync
"""

import argparse
import asyncio
import json
import os
import random
import signal
import sys
import tempfile
import time

ABSENT = None


def record(uuid, desc):
    return {"uuid": uuid, "date": "2024-03-07", "raw": "RAW", "desc": desc, "amount": -2.5,
            "account": "Main", "cat": "Food", "sub": "Sub", "tags": [], "type": "DEBIT",
            "needsReview": False, "importedAt": "", "modifiedAt": ""}


class Daemon:
    def __init__(self, binary, home):
        self.binary, self.home = binary, home
        self.socket = os.path.join(home, ".local/share/orbwell/norv.sock")

    async def start(self):
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "")}
        self.process = await asyncio.create_subprocess_exec(
            self.binary, env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        while True:
            line = await asyncio.wait_for(self.process.stdout.readline(), 10)
            if not line:
                raise RuntimeError("the daemon ended before it was ready: " +
                                   (await self.process.stderr.read()).decode())
            if line.startswith(b"[NorvSync] Ready"):
                break
        # Keep draining its output so that it never blocks on a full pipe.
        self.drain = asyncio.ensure_future(self.process.stdout.read())

    async def end(self, signal_number):
        self.process.send_signal(signal_number)
        status = await asyncio.wait_for(self.process.wait(), 10)
        await self.drain
        return status


class Client:
    """Owns its own records; at most one write per record is in flight."""

    def __init__(self, index, records_per_client, window, rng):
        self.uuids = ["%08X-0000-4000-8000-%012d" % (index, n) for n in range(records_per_client)]
        self.known = {uuid: ABSENT for uuid in self.uuids}  # the state the daemon acknowledged
        self.in_flight = {}  # uuid -> state being written
        self.window, self.rng = window, rng
        self.acknowledged = self.errors = 0

    async def run(self, socket_path, cycle):
        reader, writer = await asyncio.open_unix_connection(socket_path, limit=1 << 24)
        waiting = {}  # id -> uuid
        next_id = 0
        try:
            while True:
                while len(waiting) < self.window:
                    free = [u for u in self.uuids if u not in self.in_flight]
                    uuid = self.rng.choice(free)
                    next_id += 1
                    if self.known[uuid] is not ABSENT and self.rng.random() < 0.3:
                        state, request = ABSENT, {"id": next_id, "method": "delete", "params": {"uuid": uuid}}
                    else:
                        state = "cycle %d write %d" % (cycle, next_id)
                        request = {"id": next_id, "method": "upsert",
                                   "params": {"transaction": record(uuid, state)}}
                    self.in_flight[uuid] = state
                    waiting[next_id] = uuid
                    writer.write((json.dumps(request) + "\n").encode())
                await writer.drain()
                line = await reader.readline()
                if not line:
                    return
                answer = json.loads(line)
                uuid = waiting.pop(answer["id"])
                state = self.in_flight.pop(uuid)
                if "error" in answer:
                    self.errors += 1  # not made: the acknowledged state stands
                else:
                    self.acknowledged += 1
                    self.known[uuid] = state
        except (ConnectionError, OSError):
            return
        finally:
            writer.close()

    async def verify(self, socket_path):
        """Checks every record; returns the number that break the rules."""
        reader, writer = await asyncio.open_unix_connection(socket_path, limit=1 << 24)
        broken = 0
        for n, uuid in enumerate(self.uuids):
            writer.write((json.dumps({"id": n, "method": "get", "params": {"uuid": uuid}}) + "\n").encode())
        await writer.drain()
        for _ in self.uuids:
            line = await reader.readline()
            answer = json.loads(line)
            uuid = self.uuids[answer["id"]]
            if answer.get("error") == "Not found":
                actual = ABSENT
            elif "result" in answer:
                actual = answer["result"]["transactions"][0]["desc"]
            else:
                raise RuntimeError("get %s failed: %s" % (uuid, line.decode().strip()))
            allowed = {self.known[uuid]}
            if uuid in self.in_flight:
                allowed.add(self.in_flight[uuid])
            if actual not in allowed:
                broken += 1
                print("LOST: %s is %r, acknowledged %r, in flight %r" %
                      (uuid, actual, self.known[uuid], self.in_flight.get(uuid, "-")), file=sys.stderr)
            self.known[uuid] = actual
        self.in_flight.clear()
        writer.close()
        return broken


async def soak(args):
    rng = random.Random(args.seed)
    home = tempfile.mkdtemp(prefix="norv-soak-")
    daemon = Daemon(args.daemon, home)
    clients = [Client(i, args.records, args.window, rng) for i in range(args.clients)]
    kills = terms = broken = in_flight_at_end = 0
    started = time.monotonic()
    for cycle in range(1, args.cycles + 1):
        await daemon.start()
        for client in clients:
            broken += await client.verify(daemon.socket)
        running = [asyncio.ensure_future(c.run(daemon.socket, cycle)) for c in clients]
        await asyncio.sleep(rng.uniform(0.05, args.max_run))
        chosen = signal.SIGKILL if rng.random() < 0.5 else signal.SIGTERM
        status = await daemon.end(chosen)
        if chosen == signal.SIGKILL:
            kills += 1
        else:
            terms += 1
            if status != 0:
                print("cycle %d: SIGTERM ended the daemon with status %d" % (cycle, status), file=sys.stderr)
                broken += 1
        await asyncio.gather(*running)
        in_flight_at_end += sum(len(c.in_flight) for c in clients)
        if cycle % 10 == 0:
            print("cycle %d: %d acknowledged so far, %d broken" %
                  (cycle, sum(c.acknowledged for c in clients), broken), flush=True)
    await daemon.start()
    for client in clients:
        broken += await client.verify(daemon.socket)
    await daemon.end(signal.SIGTERM)
    print("%d cycles (%d SIGKILL, %d SIGTERM) in %.0f s: %d writes and deletes acknowledged, "
          "%d answered with an error, %d unanswered when the daemon went; %d broken" %
          (args.cycles, kills, terms, time.monotonic() - started, sum(c.acknowledged for c in clients),
           sum(c.errors for c in clients), in_flight_at_end, broken))
    return 1 if broken else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default=os.path.join(os.path.dirname(__file__), "..", "build", "NorvSync"))
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--records", type=int, default=300, help="records per client")
    parser.add_argument("--window", type=int, default=32, help="writes in flight per client")
    parser.add_argument("--max-run", type=float, default=1.5, help="longest run before the signal, seconds")
    parser.add_argument("--seed", type=int, default=1)
    sys.exit(asyncio.run(soak(parser.parse_args())))


if __name__ == "__main__":
    main()
