"""What the soak, fault and load runs share: a private ruk home, the local
link's frames, and the server's resident size and descriptors read from /proc.

Every server and child started here is killed by pid when the run ends."""

import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_RUK = os.path.join(HERE, "..", "build", "release", "ruk")


def frame(tag, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    return bytes([tag]) + struct.pack(">I", len(payload)) + payload


def attach_frame(rows, cols):
    return frame(1, struct.pack(">HH", rows, cols))


def input_frame(data):
    return frame(2, data)


def command_frame(*words):
    return frame(5, "\0".join(words))


def peer_frame(body):
    return frame(6, json.dumps(body, separators=(",", ":")))


def read_frames(sock, until, deadline):
    """Reads server frames until until(tag, payload) is true; the frames read."""
    got, buffer = [], b""
    sock.settimeout(0.2)
    end = time.time() + deadline
    while time.time() < end:
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 5:
            length = struct.unpack(">I", buffer[1:5])[0]
            if len(buffer) < 5 + length:
                break
            tag, payload, buffer = buffer[0], buffer[5:5 + length], buffer[5 + length:]
            got.append((tag, payload))
            if until(tag, payload):
                return got
    return got


class Home:
    """A private runtime and config directory with one server in it."""

    def __init__(self, ruk=None, shell="/bin/sh", extra_env=None):
        self.ruk = os.path.abspath(ruk or os.environ.get("RUK_BIN", DEFAULT_RUK))
        if not os.access(self.ruk, os.X_OK):
            sys.exit(f"no ruk at {self.ruk}: build it (cmake -B build/release ...) or set RUK_BIN")
        self.dir = tempfile.mkdtemp(prefix="rukbench-")
        self.env = dict(os.environ)
        self.env.update({
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "rt"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "cfg"),
            "HOME": os.path.join(self.dir, "home"),
            "SHELL": shell,
            "PS1": "$ ",
        })
        for key in ("RUK", "RUK_WINDOW", "TMUX"):
            self.env.pop(key, None)
        self.env.update(extra_env or {})
        for d in ("rt", "cfg", "home"):
            os.makedirs(os.path.join(self.dir, d), mode=0o700)
        self.children = []

    @property
    def socket_path(self):
        return os.path.join(self.dir, "rt", "ruk", "default.sock")

    @property
    def log(self):
        try:
            with open(os.path.join(self.dir, "rt", "ruk", "server.log")) as f:
                return f.read()
        except OSError:
            return ""

    def run(self, *args, timeout=60):
        start = time.time()
        p = subprocess.run([self.ruk, *args], env=self.env, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout + p.stderr, time.time() - start

    def start_server(self):
        subprocess.Popen([self.ruk, "__server"], env=self.env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.time() + 20
        while time.time() < end:
            if self.server_pid() and os.path.exists(self.socket_path):
                try:
                    self.connect().close()
                    return self.server_pid()
                except OSError:
                    pass
            time.sleep(0.05)
        sys.exit("the server did not start")

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket_path)
        return s

    def attach(self, rows=24, cols=120):
        s = self.connect()
        s.sendall(attach_frame(rows, cols))
        return s

    def server_pid(self):
        """The server of this home: the `ruk __server` whose environment names our runtime directory."""
        want = ("XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
                if len(cmd) < 2 or cmd[1] != b"__server":
                    continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if want in f.read().split(b"\0"):
                        return int(pid)
            except OSError:
                continue
        return None

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), **kw)
        self.children.append(p)
        return p

    def close(self):
        for p in self.children:
            if p.poll() is None:
                try:
                    p.kill()
                    p.wait(5)
                except Exception:
                    pass
        pid = self.server_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        # Shells of our windows carry RUK=<our socket>.
        for wpid in pids_with_env("RUK=" + self.socket_path):
            try:
                os.kill(wpid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def write_script(path, text):
    """An executable shell script at PATH: stand-ins for ssh or an agent."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


def pids_with_env(assignment):
    want = assignment.encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def zombie_children(pid):
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids = f.read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                with open(f"/proc/{kid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        count += 1
            except OSError:
                pass
    return count


def wait_for(condition, deadline=30.0, step=0.05):
    end = time.time() + deadline
    while time.time() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Report:
    """One line per check, then PASS or FAIL for the whole run."""

    def __init__(self, name):
        self.name = name
        self.failed = []

    def check(self, what, ok, figures=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {figures}" if figures else ""), flush=True)
        if not ok:
            self.failed.append(what)

    def finish(self):
        if self.failed:
            print(f"{self.name}: FAIL ({len(self.failed)} failed: {'; '.join(self.failed)})")
            return 1
        print(f"{self.name}: PASS")
        return 0


class Reader:
    """Keeps reading a client's frames, so that its queue never fills, and
    remembers the last 64 KiB."""

    def __init__(self, sock):
        self.sock, self.tail, self.lock, self.total = sock, b"", threading.Lock(), 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.5)
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.total += len(chunk)
                self.tail = (self.tail + chunk)[-65536:]

    def seen(self, marker):
        with self.lock:
            return marker in self.tail


def main(name, doc, body, options=(), prepare=None):
    """Parses --ruk and the script's own options, starts a server in a
    private home (after prepare(home), which may add to its environment),
    runs body(home, pid, report, args) and ends with the verdict."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ruk", help="the ruk to run (default: build/release/ruk)")
    for flag, kind, default in options:
        parser.add_argument(flag, type=kind, default=default)
    args = parser.parse_args()
    home = Home(args.ruk)
    report = Report(name)
    try:
        if prepare:
            prepare(home)
        pid = home.start_server()
        print(f"server {pid}, RSS at start {rss_mib(pid):.1f} MiB", flush=True)
        body(home, pid, report, args)
        report.check("the server is still running", home.server_pid() == pid)
    finally:
        home.close()
    return report.finish()
