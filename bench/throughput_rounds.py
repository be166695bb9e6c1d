#!/usr/bin/env python3
"""Throughput of ruk, another program and the bare terminal, in alternating rounds.

    python3 bench/throughput_rounds.py HARNESS OTHER_PROFILE [--rounds R]
        [--workloads seq,cat,sgr] [--sizes 50x200,24x80]

HARNESS and OTHER_PROFILE as for echo_rounds.py; put the ruk to measure first
on PATH. Each round runs every workload once in each case (the bare terminal,
each program detached, and attached at each size), the order of the cases
shuffled every round. The harness's own runs take all of one case before the
next, so a slow minute of the machine lands on one case; here it lands on a
round, and the ratio to the bare terminal is taken within the round. Printed
per workload and case: the median time over the rounds, the median of the
rounds' ratios to their bare run, and in how many rounds ruk beat the other.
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
    ap.add_argument("--workloads", default="seq,cat,sgr")
    ap.add_argument("--sizes", default="50x200,24x80")
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()

    mx = harness_file.load(args.harness)
    mx.TMP.mkdir(parents=True, exist_ok=True)
    profiles = {"ruk": mx.Profile(str(Path(__file__).with_name("ruk.json"))), "other": mx.Profile(args.other_profile)}
    other = profiles["other"].p.get("name", "other")
    sizes = [tuple(map(int, s.split("x"))) for s in args.sizes.split(",")]
    wls = mx.ensure_data(False)
    wls = {k: wls[k] for k in args.workloads.split(",")}

    # (program, mode, rows, cols); the bare terminal runs under ruk's profile,
    # which only lends it a run directory.
    cases = [("ruk", "bare", *sizes[0])]
    for key in profiles:
        cases.append((key, "detached", *sizes[0]))
        cases += [(key, "attached", r, c) for r, c in sizes]

    rng = random.Random(7)
    times = {(w, case): [] for w in wls for case in cases}
    nonce = 0
    for r in range(args.rounds):
        for wname, wl in wls.items():
            order = cases[:]
            rng.shuffle(order)
            for case in order:
                key, mode, rows, cols = case
                nonce += 1
                m = mx.throughput_once(profiles[key], args, wl, mode, rows, cols, nonce)
                times[(wname, case)].append(m["inner_s"])
        print(f"round {r + 1} of {args.rounds} done", flush=True)

    def label(case):
        key, mode, rows, cols = case
        if mode == "bare":
            return "bare terminal"
        name = "ruk" if key == "ruk" else other
        return f"{name} {mode}" + (f" {rows}x{cols}" if mode == "attached" else "")

    for wname in wls:
        bare = times[(wname, cases[0])]
        print(f"\n{wname}: median s over {args.rounds} rounds, median of the rounds' ratios to their bare run")
        for case in cases:
            xs = times[(wname, case)]
            ok = [x for x in xs if x is not None]
            if not ok:
                print(f"  {label(case):28s} no result")
                continue
            ratios = [x / b for x, b in zip(xs, bare) if x is not None and b]
            line = f"  {label(case):28s} {statistics.median(ok):.3f} s  x{statistics.median(ratios):.2f}"
            key, mode, rows, cols = case
            if key == "ruk" and mode != "bare":
                theirs = times[(wname, ("other", mode, rows, cols))]
                wins = sum(1 for a, b in zip(xs, theirs) if a is not None and b is not None and a < b)
                line += f"  faster than {other} in {wins} of {len(xs)} rounds"
            print(line)


if __name__ == "__main__":
    main()
