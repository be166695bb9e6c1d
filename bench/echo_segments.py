#!/usr/bin/env python3
"""Where a key's echo spends its time, key by key.

    python3 bench/echo_segments.py HARNESS PROFILE [--size 24x80] [--keys 300]

HARNESS is the side-by-side benchmark harness (as for echo_rounds.py) and
PROFILE a program's profile for it (bench/ruk.json with the ruk to measure
first on PATH, or another program's). Needs `perf` and root.

The probe types keys into `cat` as the harness does and stamps each key's
write and its echo's arrival on the monotonic clock; `perf record -k mono`
stamps the server's system calls on the same clock. Each key splits into:

  A  key to server      the probe's write until the server's wait returns
  B  server, key        until the server writes (the key, to the window)
  C  echo to server     until the server's next wait returns (the echo)
  D  server, echo       until the server writes again (the frame)
  E  frame to probe     until the probe has read the echo

and is counted by whether the server ran on the probe's core at its first
and at its last step (S: same core, X: the other one), which on a machine
whose idle cores sleep decides most of an echo's time.
"""
import argparse
import collections
import ctypes
import random
import re
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import harness_file

WAITS = (7, 232, 271, 281)  # poll, epoll_wait, ppoll, epoll_pwait
WRITES = (1, 20)  # write, writev


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("profile")
    ap.add_argument("--size", default="24x80")
    ap.add_argument("--keys", type=int, default=300)
    args = ap.parse_args()

    mx = harness_file.load(args.harness)
    getcpu = ctypes.CDLL(None).sched_getcpu
    rows, cols = map(int, args.size.split("x"))
    rng = random.Random(7)
    keys = []
    with tempfile.TemporaryDirectory() as tmp, mx.Session(mx.Profile(args.profile), rows, cols) as s:
        data = str(Path(tmp) / "perf.data")
        c = s.start(keep_client=True)
        c.write(b"cat\r")
        c.drain(0.5)
        perf = subprocess.Popen(["perf", "record", "-q", "-k", "mono", "-e", "raw_syscalls:sys_enter,raw_syscalls:sys_exit",
                                 "-p", str(s.server_pid), "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)
        for i in range(args.keys):
            if i and i % 60 == 0:  # keep cat's line short
                c.write(b"\r")
                c.drain(0.15)
            time.sleep(rng.uniform(0.005, 0.025))
            while c._read(0):
                pass
            key = mx.LAT_KEYS[i % len(mx.LAT_KEYS)]
            cpu = getcpu()
            t0 = time.monotonic()
            c.write(bytes([key]))
            while True:
                d = c._read(2.0)
                if not d:
                    break
                if chr(key) in c.scan.feed(d):
                    keys.append((t0 * 1e6, time.monotonic() * 1e6, cpu, getcpu()))
                    break
        perf.send_signal(2)
        perf.wait()
        script = subprocess.run(["perf", "script", "-i", data, "-F", "cpu,time,event,trace"],
                                capture_output=True, text=True).stdout

    calls = []
    for line in script.splitlines():
        m = re.match(r"\s*\[(\d+)\]\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+)", line)
        if m:
            calls.append((float(m.group(2)) * 1e6, m.group(3), int(m.group(4)), int(m.group(1))))
    steps = [("exit", WAITS), ("enter", WRITES), ("exit", WAITS), ("enter", WRITES)]
    segments, kinds = [], collections.defaultdict(list)
    at = 0
    for t0, t6, cpu0, cpu6 in keys:
        while at < len(calls) and calls[at][0] < t0:
            at += 1
        points, cpus, k = [], [], at
        while k < len(calls) and calls[k][0] < t6 and len(points) < 4:
            kind, numbers = steps[len(points)]
            if calls[k][1] == kind and calls[k][2] in numbers:
                points.append(calls[k][0])
                cpus.append(calls[k][3])
            k += 1
        if len(points) < 4:
            continue
        segments.append([points[0] - t0, points[1] - points[0], points[2] - points[1], points[3] - points[2],
                         t6 - points[3], t6 - t0])
        kinds[("S" if cpus[0] == cpu0 else "X") + ("S" if cpus[3] == cpu6 else "X")].append(t6 - t0)

    print(f"{len(segments)} of {len(keys)} keys split (us: median, p25, p75)")
    names = ["A key to server", "B server, key", "C echo to server", "D server, echo", "E frame to probe", "total"]
    for i, name in enumerate(names):
        xs = sorted(s[i] for s in segments)
        if xs:
            print(f"  {name:18} {statistics.median(xs):7.1f} {xs[len(xs) // 4]:7.1f} {xs[3 * len(xs) // 4]:7.1f}")
    for kind in sorted(kinds):
        print(f"  cores {kind}: {len(kinds[kind])} keys, median {statistics.median(kinds[kind]):.1f}")


if __name__ == "__main__":
    main()
