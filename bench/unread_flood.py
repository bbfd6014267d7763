#!/usr/bin/env python3
"""What one client that never reads costs everyone else: the daemon at N rows, a client that
pipelines many whole `list` requests and never reads an answer, and meanwhile another client's
`get` timed every 100 ms. Prints the daemon's resident memory (now and peak) and the get
latencies; a stop signal at the end is timed too.

    python3 bench/unread_flood.py --daemon build/NorvSync --rows 10000 --lists 1000
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time


def record(n):
    return {"uuid": "00000000-0000-4000-8000-%012d" % n, "date": "2024-03-07", "raw": "RAW %d" % n,
            "desc": "Description of purchase %d" % n, "amount": -2.5, "account": "Main", "cat": "Food",
            "sub": "Sub", "tags": ["t"], "type": "DEBIT", "needsReview": False, "importedAt": "", "modifiedAt": ""}


def connect(path):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    return client


def read_lines(client, count):
    buffer = b""
    while count > 0:
        chunk = client.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed")
        buffer += chunk
        count -= chunk.count(b"\n")


def memory_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", default="build/NorvSync")
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--lists", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="norv-flood-")
    daemon = subprocess.Popen([args.daemon], env={"HOME": home}, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in daemon.stdout:
        if line.startswith(b"[NorvSync] Ready"):
            break
    subprocess.Popen(["cat"], stdin=daemon.stdout, stdout=subprocess.DEVNULL)  # keeps its log flowing
    path = os.path.join(home, ".local/share/orbwell/norv.sock")

    filler = connect(path)
    for first in range(1, args.rows + 1, 200):  # a client that reads its answers is never held back
        batch = range(first, min(first + 200, args.rows + 1))
        filler.sendall(b"".join((json.dumps({"id": n, "method": "upsert", "params": {"transaction": record(n)}}) +
                                 "\n").encode() for n in batch))
        read_lines(filler, len(batch))
    filler.close()
    print("filled %d rows; resident %d KiB" % (args.rows, memory_kib(daemon.pid)[0]))

    flood = connect(path)
    flood.setblocking(False)
    requests = b"".join(b'{"id":%d,"method":"list"}\n' % n for n in range(1, args.lists + 1))
    sent = 0

    other = connect(path)
    latencies, peak_rss = [], 0
    ends = time.monotonic() + args.seconds
    while time.monotonic() < ends:
        try:  # keeps offering the flood's requests as far as the daemon reads them
            sent += flood.send(requests[sent:]) if sent < len(requests) else 0
        except BlockingIOError:
            pass
        began = time.perf_counter()
        other.sendall(b'{"id":1,"method":"get","params":{"uuid":"00000000-0000-4000-8000-000000000001"}}\n')
        read_lines(other, 1)
        latencies.append((time.perf_counter() - began) * 1000)
        peak_rss = max(peak_rss, memory_kib(daemon.pid)[0])
        time.sleep(0.1)
    rss, hwm = memory_kib(daemon.pid)
    print("flood: %d of %d list requests written to the socket, none of their answers read" %
          (requests[:sent].count(b"\n"), args.lists))
    print("daemon resident: now %d MiB, highest sampled %d MiB, peak (VmHWM) %d MiB" %
          (rss // 1024, peak_rss // 1024, hwm // 1024))
    print("other client's get over %d tries: median %.2f ms, max %.2f ms" %
          (len(latencies), statistics.median(latencies), max(latencies)))
    began = time.monotonic()
    daemon.send_signal(signal.SIGTERM)
    status = daemon.wait(10)
    print("SIGTERM to exit: %.0f ms, status %d" % ((time.monotonic() - began) * 1000, status))


if __name__ == "__main__":
    main()
