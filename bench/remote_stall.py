#!/usr/bin/env python3
"""How long one-shot commands wait while a viewed window floods.

    python3 bench/remote_stall.py [RUK] [--lines N] [--rounds R]

RUK defaults to build/release/ruk. Two private ruk homes play two machines:
"far" is reached through a fake ssh (RUK_SSH) that runs `RUK bridge` with the
far home's directories, the same path a real ssh takes minus the network. A
client is attached in a pseudo terminal of 50x200, read continuously like a
real terminal. Each round views a window, types `seq 1 N` into it and runs
`ruk hosts` against the local server back to back until the output is over;
it does so for a local window and for the far window, so the two figures come
from the same run. Printed per case: the number of commands, median, 99th
percentile and worst answer time in ms, and how long the flood took. The
last line is PASS when every case's 99th percentile stayed under 50 ms in
every round, else FAIL with the cases over it.

With --turns MS the servers time their loop turns (RUK_SLOW_TURN) and each
case also lists its longest turns of MS or more, local and far server, with
what filled them.

Every server started here is stopped (kill-server, then SIGKILL by pid) at the end.
"""
import argparse
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROWS, COLS = 50, 200


class Home:
    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        for sub in ("rt", "cfg", "home"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)

    def env(self, extra=None):
        env = dict(os.environ)
        for key in ("RUK", "RUK_WINDOW", "TMUX"):
            env.pop(key, None)
        env.update(XDG_RUNTIME_DIR=self.dir + "/rt", XDG_CONFIG_HOME=self.dir + "/cfg",
                   HOME=self.dir + "/home", SHELL="/bin/sh", PS1="$ ")
        env.update(extra or {})
        return env

    def ruk(self, ruk, *args, extra=None):
        return subprocess.run([ruk, *args], env=self.env(extra), capture_output=True, text=True, timeout=120)

    def server_pids(self):
        want = ("XDG_RUNTIME_DIR=" + self.dir + "/rt").encode()
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if want in env and b"__server" in cmd:
                pids.append(int(pid))
        return pids


class Attached:
    """A client in a pseudo terminal whose output is drained all the time."""

    def __init__(self, ruk, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(ruk, [ruk], env)
        import fcntl
        import struct
        import termios
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        self.seen = bytearray()
        self.lock = threading.Lock()
        self.open = True
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        while self.open:
            r, _, _ = select.select([self.fd], [], [], 0.2)
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.seen += data
                del self.seen[:-200000]

    def type(self, text):
        os.write(self.fd, text.encode())

    def close(self):
        self.open = False
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def wait_for(condition, seconds=30.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return False


def measure(local, ruk, attached, lines, window_name, flood_done):
    """Types the flood into the viewed window and times `ruk hosts` until it ends."""
    times = []
    attached.type("seq 1 %d; %s rename %s %s-done\r" % (lines, ruk, window_name, window_name))
    start = time.monotonic()
    while not flood_done() and time.monotonic() - start < 300:
        t0 = time.monotonic()
        local.ruk(ruk, "hosts")
        times.append((time.monotonic() - t0) * 1000)
    return times, time.monotonic() - start


class TurnLog:
    """The slow turns a server wrote to its log since the last look."""

    def __init__(self, home):
        self.path = os.path.join(home.dir, "rt", "ruk", "server.log")
        self.offset = self._size()

    def _size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def take(self):
        turns = []
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                text = f.read().decode(errors="replace")
        except OSError:
            text = ""
        self.offset = self._size()
        for line in text.splitlines():
            if line.startswith("ruk: slow turn "):
                turns.append((float(line.split()[3]), line[len("ruk: slow turn "):]))
        return sorted(turns, reverse=True)


def print_turns(name, turns, count=8):
    print("  %s server: %d slow turns" % (name, len(turns)))
    for _, line in turns[:count]:
        print("    " + line)


BUDGET_MS = 50.0  # the 99th percentile of every case, every round


def figures(label, times, seconds):
    times = sorted(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("%-22s commands %5d  median %7.1f ms  p99 %7.1f ms  worst %7.1f ms  flood %6.2f s"
          % (label, len(times), statistics.median(times), p99, times[-1], seconds))
    return p99


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("ruk", nargs="?", default="build/release/ruk")
    parser.add_argument("--lines", type=int, default=3000000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--turns", type=float, metavar="MS",
                        help="list each case's loop turns of at least MS milliseconds")
    args = parser.parse_args()
    if args.turns is not None:
        os.environ["RUK_SLOW_TURN"] = str(args.turns)
    ruk = os.path.abspath(args.ruk)
    root = tempfile.mkdtemp(prefix="ruk-stall-")
    local, far = Home(root, "local"), Home(root, "far")
    ssh = os.path.join(root, "ssh")
    with open(ssh, "w") as f:
        f.write("#!/bin/sh\nXDG_RUNTIME_DIR=%s/rt XDG_CONFIG_HOME=%s/cfg HOME=%s/home; "
                "export XDG_RUNTIME_DIR XDG_CONFIG_HOME HOME\nexec %s bridge\n" % (far.dir, far.dir, far.dir, ruk))
    os.chmod(ssh, 0o755)
    extra = {"RUK_SSH": ssh}
    clients = []
    try:
        # The far machine keeps a shell window named "flood" after its client leaves.
        far_client = Attached(ruk, far.env())
        clients.append(far_client)
        assert wait_for(lambda: far.ruk(ruk, "rename", "0", "flood").returncode == 0), "far server did not start"
        far_client.close()

        client = Attached(ruk, local.env(extra))
        clients.append(client)
        assert wait_for(lambda: local.ruk(ruk, "rename", "0", "here").returncode == 0), "local server did not start"
        assert local.ruk(ruk, "connect", "far", extra=extra).returncode == 0
        assert wait_for(lambda: "online" in local.ruk(ruk, "hosts").stdout), local.ruk(ruk, "hosts").stdout

        # The shell renames its window when the output is over; renaming a
        # window to the name it has is a cheap way to ask whether it exists.
        def far_renamed():
            return far.ruk(ruk, "rename", "flood-done", "flood-done").returncode == 0

        def local_renamed():
            return local.ruk(ruk, "rename", "here-done", "here-done").returncode == 0

        # The local window, then the far one, each viewed through the switcher.
        targets = [(local, "here", local_renamed, "local window"),
                   (far, "flood", far_renamed, "far window (viewed)")]
        over = []
        for round_ in range(args.rounds):
            for home, name, renamed, label in targets:
                if round_:
                    home.ruk(ruk, "rename", name + "-done", name)
                client.type("\x02s")
                time.sleep(0.3)
                client.type(name)
                time.sleep(0.3)
                client.type("\r")
                time.sleep(1.0)
                logs = [TurnLog(local), TurnLog(far)] if args.turns is not None else []
                times, seconds = measure(local, ruk, client, args.lines, name, renamed)
                if figures(label, times, seconds) >= BUDGET_MS:
                    over.append("%s in round %d" % (label, round_ + 1))
                for log, which in zip(logs, ("local", "far")):
                    print_turns(which, log.take())
        if over:
            print("FAIL: p99 of %.0f ms or more: %s" % (BUDGET_MS, ", ".join(over)))
            return 1
        print("PASS: p99 under %.0f ms in every case and round" % BUDGET_MS)
        return 0
    finally:
        for c in clients:
            c.close()
        for home in (local, far):
            home.ruk(ruk, "kill-server")
            for pid in home.server_pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
