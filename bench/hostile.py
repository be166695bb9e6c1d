#!/usr/bin/env python3
"""Hostile local programs against a running server, one row each, with the
server's resident size before, at the peak and after:

  - 100 MB pasted into a window whose program does not read
  - 500 connections that send a frame head and stop
  - 4 connections that announce 64 MiB, send 60 MiB and stop
  - a peer's move_window to window number 4294967295
  - `ruk agents` and `ruk new` with the descriptor limit at 64 and 58 idle connections

Usage: bench/hostile.py [--ruk build/release/ruk]
Ends with "hostile: PASS" or "hostile: FAIL (...)"."""

import json
import os
import shutil
import tempfile
import resource
import struct
import time

from rukbench import Reader, fd_count, frame, input_frame, main, peer_frame, read_frames, rss_mib, wait_for, write_script


def paste_row(home, pid, report):
    client = home.attach(24, 120)
    reader = Reader(client)
    time.sleep(1.0)
    client.sendall(input_frame(b"exec sleep 100000\r"))
    time.sleep(1.0)
    before = rss_mib(pid)
    peak = before
    chunk = input_frame(b"x" * 65536)
    start = time.time()
    for i in range(1600):  # 100 MiB
        client.sendall(chunk)
        if i % 64 == 0:
            peak = max(peak, rss_mib(pid))
    took = time.time() - start
    peak = max(peak, rss_mib(pid))
    told = wait_for(lambda: reader.seen(b"is not reading its input"), 10)
    # The prefix key still works: ctrl+b c opens window 1 at once.
    client.sendall(input_frame(b"\x02c"))
    responsive = wait_for(lambda: reader.seen(b"1:"), 10)
    time.sleep(2.0)
    after = rss_mib(pid)
    report.check("100 MiB pasted into a window that does not read", peak - before < 24 and told and responsive,
                 f"RSS {before:.1f} -> peak {peak:.1f} -> {after:.1f} MiB, sent in {took:.1f} s, "
                 f"user told: {told}, prefix key answered: {responsive}")
    return client


def heads_row(home, pid, report):
    before, fds = rss_mib(pid), fd_count(pid)
    conns = []
    for _ in range(500):
        s = home.connect()
        s.sendall(frame(2, b"")[:1] + struct.pack(">I", 1 << 20))  # a head announcing 1 MiB, no payload
        conns.append(s)
    time.sleep(0.5)
    during = rss_mib(pid)
    closed = wait_for(lambda: fd_count(pid) <= fds + 5, 15)
    after = rss_mib(pid)
    report.check("500 connections that send a head and stop", closed and during - before < 16,
                 f"RSS {before:.1f} -> {during:.1f} -> {after:.1f} MiB, descriptors {fds} -> back: {closed}")
    for s in conns:
        s.close()


def big_frames_row(home, pid, report):
    before = rss_mib(pid)
    conns, peak = [], before
    payload = b"y" * (1 << 20)
    for _ in range(4):
        s = home.connect()
        try:
            s.sendall(frame(5, b"")[:1] + struct.pack(">I", 64 << 20))
            for _ in range(60):
                s.sendall(payload)
                peak = max(peak, rss_mib(pid))
        except OSError:
            pass  # closed by the server: the total held is capped
        conns.append(s)
    peak = max(peak, rss_mib(pid))
    wait_for(lambda: "stopped inside a frame" in home.log, 15)
    time.sleep(1.0)
    after = rss_mib(pid)
    report.check("4 connections announce 64 MiB, send 60 MiB and stop", peak - before < 100 and after - before < 12,
                 f"RSS {before:.1f} -> peak {peak:.1f} -> {after:.1f} MiB after they were closed")
    for s in conns:
        s.close()


def move_row(home, report):
    s = home.connect()
    s.sendall(peer_frame({"type": "hello", "version": 2}))
    got = read_frames(s, lambda tag, p: tag == 4 and b'"windows"' in p, 10)
    windows = [json.loads(p) for tag, p in got if tag == 4 and b'"windows"' in p]
    wid = windows[0]["windows"][0]["id"] if windows and windows[0]["windows"] else 0
    s.sendall(peer_frame({"type": "move_window", "window": wid, "index": 4294967295}))
    got = read_frames(s, lambda tag, p: tag == 4 and b'"error"' in p, 10)
    errors = [json.loads(p)["message"] for tag, p in got if tag == 4 and b'"error"' in p]
    report.check("a peer's move_window to 4294967295", errors == ["window numbers go up to 99999"],
                 f"answer: {errors}")
    s.close()


def descriptors_row(home, pid, report):
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (64, 64))
    conns = [home.connect() for _ in range(58)]
    code_a, out_a, took_a = home.run("agents", timeout=20)
    # `ruk new` looks the agent up on the caller's PATH: a stand-in will do.
    stand_in = tempfile.mkdtemp(prefix="hostile-agent-")
    write_script(os.path.join(stand_in, "claude"), "exec cat\n")
    saved_path = home.env["PATH"]
    home.env["PATH"] = stand_in + os.pathsep + saved_path
    code_n, out_n, took_n = home.run("new", "claude", timeout=20)
    home.env["PATH"] = saved_path
    shutil.rmtree(stand_in, ignore_errors=True)
    report.check("descriptor limit 64, 58 idle connections: `ruk agents`, `ruk new claude` answered",
                 code_a == 0 and code_n == 0 and took_a < 10 and took_n < 10,
                 f"agents: status {code_a} in {took_a:.2f} s; new: status {code_n} in {took_n:.2f} s "
                 f"({out_n.strip()[:60]})")
    for s in conns:
        s.close()


def run(home, pid, report, args):
    client = paste_row(home, pid, report)
    heads_row(home, pid, report)
    big_frames_row(home, pid, report)
    move_row(home, report)
    descriptors_row(home, pid, report)
    client.close()


if __name__ == "__main__":
    raise SystemExit(main("hostile", __doc__, run))
