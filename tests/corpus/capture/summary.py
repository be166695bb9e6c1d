#!/usr/bin/env python3
"""Checks the corpus files' shape and counts the snapshots per program and state."""

import collections
import glob
import json
import os
import sys

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "agents")
STATES = ("idle", "working", "needs_input")


def main():
    counts = collections.defaultdict(collections.Counter)
    sizes = collections.Counter()
    bad = 0
    for path in sorted(glob.glob(os.path.join(CORPUS, "*.json"))):
        name = os.path.basename(path)[:-5]
        with open(path) as f:
            meta = json.load(f)
        out = path[:-5] + ".out"
        size = os.path.getsize(out)
        sizes[meta["program"]] += size
        last = 0
        for snap in meta["snapshots"]:
            problem = None
            if snap["state"] not in STATES:
                problem = "unknown state %r" % snap["state"]
            elif not last <= snap["offset"] <= size:
                problem = "offset %d out of order or past the end (%d bytes)" % (snap["offset"], size)
            if problem:
                print("%s: %s" % (name, problem))
                bad += 1
            last = snap["offset"]
            counts[meta["program"]][snap["state"]] += 1
            counts[meta["program"]]["%dx%d" % (meta["rows"], meta["cols"])] += 1
    total = collections.Counter()
    for program, c in sorted(counts.items()):
        n = sum(c[s] for s in STATES)
        total.update({s: c[s] for s in STATES})
        shapes = ", ".join("%s %d" % (k, v) for k, v in sorted(c.items()) if k not in STATES)
        print("%-9s %3d snapshots: %s; sizes: %s; %d KB of bytes" % (
            program, n, ", ".join("%s %d" % (s, c[s]) for s in STATES), shapes, sizes[program] // 1024))
    print("%-9s %3d snapshots: %s" % ("all", sum(total.values()), ", ".join("%s %d" % (s, total[s]) for s in STATES)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
