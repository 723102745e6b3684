#!/usr/bin/env python3
"""Latency probe of bench/registry_bench.

registry_bench_probe.py <port> <targets-file> <stop-file> <max-seconds> <timeout>

Two threads, one asking getTutkUID (a random device of <targets-file>), one
asking /api/v1/getAllPemChecksum, each one request at a time on a keep-alive
connection, 20 ms apart, until <stop-file> exists or <max-seconds> passed. A
request without a reply in <timeout> seconds counts as timed out (its
connection is dropped and a new one made). Prints one line per query:
  <name> count=<n> timeouts=<n> p50_ms=<x> p99_ms=<x> max_ms=<x>
where a percentile that falls on a timed-out request reads ">Ts".
"""
import http.client
import os
import random
import sys
import threading
import time

port = int(sys.argv[1])
with open(sys.argv[2]) as f:
    targets = [line.strip() for line in f if line.strip()]
stop_file = sys.argv[3]
deadline = time.monotonic() + float(sys.argv[4])
timeout = float(sys.argv[5])
results = {}


def running():
    return time.monotonic() < deadline and not os.path.exists(stop_file)


def probe(name, pick):
    latencies, timeouts, conn = [], 0, None
    while running():
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        start = time.monotonic()
        try:
            conn.request("GET", pick())
            conn.getresponse().read()
            latencies.append(time.monotonic() - start)
        except (OSError, http.client.HTTPException):
            if time.monotonic() - start >= timeout * 0.99:
                timeouts += 1
                latencies.append(float("inf"))
            conn.close()
            conn = None
        time.sleep(0.02)
    results[name] = (latencies, timeouts)


def pct(values, q):
    if not values:
        return "-"
    v = sorted(values)[min(len(values) - 1, int(q * len(values)))]
    return f">{timeout:g}s" if v == float("inf") else f"{v * 1000:.1f}"


threads = [
    threading.Thread(target=probe, args=("getTutkUID", lambda: random.choice(targets))),
    threading.Thread(target=probe, args=("checksum", lambda: "/api/v1/getAllPemChecksum")),
]
for t in threads:
    t.start()
for t in threads:
    t.join()
for name in ("getTutkUID", "checksum"):
    lat, tos = results[name]
    print(f"{name} count={len(lat)} timeouts={tos} p50_ms={pct(lat, 0.50)} "
          f"p99_ms={pct(lat, 0.99)} max_ms={pct(lat, 1.0)}")
