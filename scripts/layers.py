#!/usr/bin/env python3
"""Checks that includes under src/ point down the layers that CMakeLists.txt
declares with ruk_layer(NAME ENTRIES...), lowest first.

Prints the include graph by folder, each edge with its count and the layer
of both ends, then every include that points to a higher layer (file:line)
and every cycle among folders. Exits 1 when there is either, or when a
source file belongs to no layer: a new folder must be given its place before
it is used. Folders that share a layer may include one another, but not both
ways round: the build cannot refuse such a cycle, so this does.

Run from anywhere: python3 scripts/layers.py [--root DIR]
"""

import argparse
import collections
import pathlib
import re
import sys

LAYER_LINE = re.compile(r"^\s*ruk_layer\(([^)]*)\)", re.MULTILINE)
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# The program's entry sits above every layer.
ABOVE_ALL = {"main.cpp"}


def read_layers(cmake_file):
    layers = []
    for match in LAYER_LINE.finditer(cmake_file.read_text()):
        name, *entries = match.group(1).split()
        layers.append((name, entries))
    return layers


def folder_of(rel):
    """The folder a file is counted in: its first directory, or the file's
    own stem for the files at the top of src/."""
    parts = rel.parts
    return parts[0] if len(parts) > 1 else rel.stem


def cycles(edges):
    """Strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in edges.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path,
                        help="the repository (default: the one holding this script)")
    args = parser.parse_args()
    src = args.root / "src"
    layers = read_layers(args.root / "CMakeLists.txt")
    if not layers:
        print("layers: no ruk_layer(...) lines in CMakeLists.txt", file=sys.stderr)
        return 1
    height = {}
    layer_of_folder = {}
    for h, (name, entries) in enumerate(layers):
        for entry in entries:
            layer_of_folder[entry] = name
        height[name] = h

    problems = []
    edges = collections.Counter()
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".h"))
    for path in files:
        rel = path.relative_to(src)
        if str(rel) in ABOVE_ALL:
            continue
        folder = folder_of(rel)
        if folder not in layer_of_folder:
            problems.append(f"src/{rel}: in no layer (add its folder to a ruk_layer line of CMakeLists.txt)")
            continue
        layer = layer_of_folder[folder]
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE_LINE.match(line)
            if not m:
                continue
            target = path.parent / m.group(1)
            if not target.exists():
                target = src / m.group(1)
            if not target.exists():
                continue  # a header from outside src/
            target_folder = folder_of(target.relative_to(src))
            if target_folder == folder:
                continue
            edges[(folder, target_folder)] += 1
            target_layer = layer_of_folder.get(target_folder)
            if target_layer is None:
                continue  # reported as a file in no layer
            if height[target_layer] > height[layer]:
                problems.append(f"src/{rel}:{number}: {layer} includes {m.group(1)} of the higher layer {target_layer}")

    print("layers, lowest first:")
    for name, entries in layers:
        print(f"  {name:10} {' '.join(entries)}")
    print("edges (from -> to: includes)")
    for (a, b), n in sorted(edges.items()):
        print(f"  {a:16} -> {b:16} {n:3}   ({layer_of_folder.get(a, '?')} -> {layer_of_folder.get(b, '?')})")
    graph = collections.defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    for group in cycles(graph):
        problems.append("cycle among folders: " + " <-> ".join(group))
    if problems:
        print(f"{len(problems)} problem(s) with the layers:")
        for p in problems:
            print("  " + p)
        return 1
    print("no include points upward, no cycle among folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
