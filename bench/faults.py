#!/usr/bin/env python3
"""Fault runs against a running server:

  - 1000 cycles of a new window and kill -9 of its shell: no zombie, no
    descriptor or memory growth
  - kill -9 of the attach client, of an ssh link and of a peer in the middle
    of a frame: the server carries on and still answers
  - an attach client stopped for a minute under a flood: the server stays
    bounded and answers commands meanwhile
  - 1000 idle connections: commands are answered, and the idle ones go

Usage: bench/faults.py [--ruk build/release/ruk] [--cycles 1000] [--stop-seconds 60]
Ends with "faults: PASS" or "faults: FAIL (...)"."""

import os
import pty
import signal
import subprocess
import tempfile
import time

from rukbench import (Home, fd_count, input_frame, main, pids_with_env, rss_mib, wait_for, write_script,
                      zombie_children)


def window_pids(home):
    return set(pids_with_env("RUK=" + home.socket_path)) - {home.server_pid()}


def new_window_cycles(home, pid, report, cycles):
    client = home.attach(24, 120)
    client.setblocking(False)

    def drain():
        try:
            while client.recv(1 << 16):
                pass
        except (BlockingIOError, OSError):
            pass

    # Window 0 stays; every cycle opens window 1 and kills its shell.
    wait_for(lambda: len(window_pids(home)) >= 1, 20)
    time.sleep(0.5)
    drain()
    base_rss, base_fds = rss_mib(pid), fd_count(pid)
    start = time.time()
    done = 0
    for i in range(cycles):
        before = window_pids(home)
        client.sendall(input_frame(b"\x02c"))
        if not wait_for(lambda: len(window_pids(home) - before) > 0, 20, 0.01):
            break
        for wpid in window_pids(home) - before:
            try:
                os.kill(wpid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # a short-lived child of the shell
        wait_for(lambda: len(window_pids(home)) <= len(before), 20, 0.01)
        drain()
        done += 1
        if i == min(99, cycles - 1):
            warm_rss = rss_mib(pid)
    took = time.time() - start
    time.sleep(1.0)
    drain()
    rss, fds, zombies = rss_mib(pid), fd_count(pid), zombie_children(pid)
    report.check(f"{cycles} cycles of new window and kill -9",
                 done == cycles and zombies == 0 and fds <= base_fds + 2 and rss - warm_rss < 4,
                 f"{done} done in {took:.0f} s; zombies {zombies}; descriptors {base_fds} -> {fds}; "
                 f"RSS {base_rss:.1f} -> {warm_rss:.1f} (after 100) -> {rss:.1f} MiB")
    return client


def kill_client(home, pid, report):
    pid_child, fd = pty.fork()
    if pid_child == 0:
        os.execve(home.ruk, [home.ruk], home.env)
    time.sleep(2.0)
    os.kill(pid_child, signal.SIGKILL)
    os.waitpid(pid_child, 0)
    os.close(fd)
    code, _, took = home.run("agents")
    report.check("kill -9 of the attach client", home.server_pid() == pid and code == 0, f"`ruk agents` in {took:.2f} s")


def kill_peer_mid_frame(home, pid, report):
    script = ("import socket,sys,struct,time\n"
              "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1])\n"
              "b=b'{\"type\":\"hello\",\"version\":2}'\n"
              "s.sendall(bytes([6])+struct.pack('>I',len(b))+b)\n"
              "s.sendall(bytes([7])+struct.pack('>I',1000)+b'\\0\\0\\0\\0abc')\n"
              "time.sleep(100)\n")
    p = subprocess.Popen(["python3", "-c", script, home.socket_path])
    time.sleep(1.0)
    p.kill()
    p.wait()
    code, _, took = home.run("agents")
    report.check("kill -9 of a peer in the middle of a frame", home.server_pid() == pid and code == 0,
                 f"`ruk agents` in {took:.2f} s")


def fake_ssh(home):
    """A second home plays the other machine: RUK_SSH names a script that runs
    the remote command there. The server reads RUK_SSH, so this comes first."""
    far = Home(home.ruk)
    home.far = far
    tools = tempfile.mkdtemp(prefix="rukbench-ssh-")
    os.makedirs(os.path.join(tools, "bin"))
    os.symlink(home.ruk, os.path.join(tools, "bin", "ruk"))
    ssh = write_script(os.path.join(tools, "ssh"),
                       f"XDG_RUNTIME_DIR={far.env['XDG_RUNTIME_DIR']} XDG_CONFIG_HOME={far.env['XDG_CONFIG_HOME']} "
                       f"HOME={far.env['HOME']}; export XDG_RUNTIME_DIR XDG_CONFIG_HOME HOME\n"
                       f"PATH={tools}/bin:$PATH; export PATH\n"
                       "exec sh -c \"exec ${10}\"\n")
    home.env["RUK_SSH"] = ssh


def kill_ssh_link(home, pid, report):
    far = home.far
    try:
        code, out, _ = home.run("connect", "far", timeout=30)
        # The fake ssh becomes `ruk bridge` on the far side: the link's child.
        far_env = "XDG_RUNTIME_DIR=" + far.env["XDG_RUNTIME_DIR"]
        wait_for(lambda: [p for p in pids_with_env(far_env) if _is_bridge(p)], 20)
        time.sleep(1.0)  # well into the conversation
        ssh_pids = [p for p in pids_with_env(far_env) if _is_bridge(p)]
        for spid in ssh_pids:
            os.kill(spid, signal.SIGKILL)
        time.sleep(1.0)
        code2, _, took = home.run("agents")
        report.check("kill -9 of an ssh link", bool(ssh_pids) and home.server_pid() == pid and code2 == 0,
                     f"connect: {out.strip()[:50]}; ssh children killed: {len(ssh_pids)}; `ruk agents` in {took:.2f} s")
        home.run("disconnect", "far")
    finally:
        far.close()


def _is_bridge(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[1:2] == [b"bridge"]
    except OSError:
        return False


def stopped_client(home, pid, report, seconds):
    pid_child, fd = pty.fork()
    if pid_child == 0:
        os.execve(home.ruk, [home.ruk], home.env)
    time.sleep(2.0)
    os.write(fd, b"\x02c")
    time.sleep(1.0)
    os.write(fd, b"while :; do seq 1 100000; done\r")
    time.sleep(1.0)
    before = rss_mib(pid)
    os.kill(pid_child, signal.SIGSTOP)
    peak, slowest, end = before, 0.0, time.time() + seconds
    while time.time() < end:
        code, _, took = home.run("agents")
        slowest = max(slowest, took if code == 0 else 99)
        peak = max(peak, rss_mib(pid))
        time.sleep(1.0)
    os.kill(pid_child, signal.SIGCONT)
    time.sleep(2.0)
    after = rss_mib(pid)
    report.check(f"an attach client stopped for {seconds} s under a flood",
                 home.server_pid() == pid and peak - before < 40 and slowest < 5,
                 f"RSS {before:.1f} -> peak {peak:.1f} -> {after:.1f} MiB; slowest `ruk agents` {slowest:.2f} s")
    os.kill(pid_child, signal.SIGKILL)
    os.waitpid(pid_child, 0)
    os.close(fd)


def idle_connections(home, pid, report):
    before_rss, before_fds = rss_mib(pid), fd_count(pid)
    conns = [home.connect() for _ in range(1000)]
    time.sleep(0.5)
    during = rss_mib(pid)
    code, _, took = home.run("agents")
    gone = wait_for(lambda: fd_count(pid) <= before_fds + 5, 20)
    report.check("1000 idle connections", code == 0 and gone and during - before_rss < 16,
                 f"RSS {before_rss:.1f} -> {during:.1f} MiB; `ruk agents` in {took:.2f} s; "
                 f"closed after the deadline: {gone}")
    for s in conns:
        s.close()


def run(home, pid, report, args):
    new_window_cycles(home, pid, report, args.cycles).close()
    kill_client(home, pid, report)
    kill_peer_mid_frame(home, pid, report)
    kill_ssh_link(home, pid, report)
    stopped_client(home, pid, report, args.stop_seconds)
    idle_connections(home, pid, report)


if __name__ == "__main__":
    raise SystemExit(main("faults", __doc__, run, [("--cycles", int, 1000), ("--stop-seconds", int, 60)],
                             prepare=fake_ssh))
