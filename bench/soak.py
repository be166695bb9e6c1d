#!/usr/bin/env python3
"""Soak: 10 windows flooding output while a client stays attached, for
--minutes (10 by default). The client views the flooding windows in turn;
every 10 s it switches to a quiet window running cat, types a marker and
times its echo. Passes when the server's resident size stays flat once the
scrollback is full (the last half of the run grows by less than 10%) and
every marker echoes within 2 s.

Usage: bench/soak.py [--ruk build/release/ruk] [--minutes 10]
Ends with "soak: PASS" or "soak: FAIL (...)"."""

import time

from rukbench import Reader, input_frame, main, rss_mib, wait_for

FLOOD = b"while :; do seq -f 'flood line %g with some width to it' 1 5000; done\r"


def run(home, pid, report, args):
    client = home.attach(50, 200)
    reader = Reader(client)
    time.sleep(1.0)
    # Window 0 echoes; windows 1-10 flood.
    client.sendall(input_frame(b"exec cat\r"))
    for n in range(1, 11):
        client.sendall(input_frame(b"\x02c"))
        time.sleep(0.5)
        client.sendall(input_frame(FLOOD))
    samples, echoes, missed = [], [], 0
    start = time.time()
    end = start + args.minutes * 60
    view = 1
    while time.time() < end:
        # A flooding window in view for most of the time ...
        client.sendall(input_frame(b"\x02" + str(view).encode()))
        view = view % 9 + 1
        time.sleep(9.0)
        # ... then the quiet one, where a marker must echo.
        client.sendall(input_frame(b"\x020"))
        time.sleep(0.3)
        marker = f"k{int(time.time() * 1000) % 100000000}".encode()
        typed = time.time()
        client.sendall(input_frame(marker))
        if wait_for(lambda: reader.seen(marker), 2.0, 0.005):
            echoes.append(time.time() - typed)
        else:
            missed += 1
        client.sendall(input_frame(b"\r"))
        samples.append((time.time() - start, rss_mib(pid)))
        print(f"{samples[-1][0]:6.0f} s  RSS {samples[-1][1]:6.1f} MiB  echo "
              f"{(echoes[-1] * 1000 if echoes else float('nan')):6.1f} ms  client got {reader.total >> 20} MiB",
              flush=True)
    half = [rss for t, rss in samples if t >= (end - start) / 2]
    growth = (max(half) - min(half)) / min(half) if half else 0.0
    report.check("resident size flat in the second half", growth < 0.10,
                 f"{min(half):.1f} .. {max(half):.1f} MiB ({growth * 100:.1f}%), first sample "
                 f"{samples[0][1]:.1f} MiB" if half else "no samples")
    echoes.sort()
    report.check("every key echoed within 2 s", missed == 0 and bool(echoes),
                 f"{len(echoes)} echoes, median {echoes[len(echoes) // 2] * 1000:.1f} ms, "
                 f"max {echoes[-1] * 1000:.1f} ms, missed {missed}" if echoes else f"missed {missed}")


if __name__ == "__main__":
    raise SystemExit(main("soak", __doc__, run, [("--minutes", float, 10)]))
