#!/usr/bin/env python3
"""Key echo of ruk and another program, in alternating rounds.

    python3 bench/echo_rounds.py HARNESS OTHER_PROFILE [--rounds R] [--keys K] [--sizes 50x200,24x80]

HARNESS is the side-by-side benchmark harness (a Python file with Profile,
Session and echo_samples) that bench/ruk.json is written for; put the ruk to
measure first on PATH. OTHER_PROFILE is the other program's profile for it.
Each round starts a fresh session of each program (the order swapped every
round), runs `cat` in its window and types K probe keys, timing each echo.
One run of either program can land in a noisy minute; taking turns spreads
the machine's moods over both. Printed per size and program: the pooled
median, 90th and 99th percentile in ms, and each round's median.
"""
import argparse
import random
import statistics
from pathlib import Path

import harness_file


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("harness")
    ap.add_argument("other_profile")
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--keys", type=int, default=150)
    ap.add_argument("--sizes", default="50x200,24x80")
    args = ap.parse_args()

    mx = harness_file.load(args.harness)
    profiles = {"ruk": mx.Profile(str(Path(__file__).with_name("ruk.json"))), "other": mx.Profile(args.other_profile)}
    names = {k: p.p.get("name", k) for k, p in profiles.items()}
    rng = random.Random(11)
    for size in args.sizes.split(","):
        rows, cols = map(int, size.split("x"))
        pooled = {k: [] for k in profiles}
        medians = {k: [] for k in profiles}
        for r in range(args.rounds):
            order = list(profiles) if r % 2 == 0 else list(reversed(list(profiles)))
            for key in order:
                with mx.Session(profiles[key], rows, cols) as s:
                    c = s.start(keep_client=True)
                    c.write(b"cat\r")
                    c.drain(0.5)
                    m = mx.echo_samples(c, args.keys, rng)
                pooled[key] += m["samples"]
                if m["median_ms"] is not None:
                    medians[key].append(round(m["median_ms"], 3))
        for key in profiles:
            xs = sorted(pooled[key])
            if not xs:
                print(f"{size} {names[key]}: no echo seen")
                continue
            at = lambda p: xs[min(len(xs) - 1, int(len(xs) * p))]
            print(f"{size} {names[key]}: {len(xs)} keys, median {statistics.median(xs):.3f} p90 {at(0.9):.3f} "
                  f"p99 {at(0.99):.3f} ms; round medians {medians[key]}")


if __name__ == "__main__":
    main()
