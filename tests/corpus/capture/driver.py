#!/usr/bin/env python3
"""Runs an agent program in a private tmux server and records its screens.

Each session (see sessions.py) starts one program at one size with a fresh
HOME and a fresh git repository, drives it with keys, and at each moment of
interest records the byte offset of everything the program has written so
far, with a person's label. Output, under tests/corpus/agents/:
  NAME.out   every byte the program wrote to its terminal, from its start
  NAME.json  program, version, size and the labelled snapshots
  NAME.txt   each snapshot's screen as replaying NAME.out up to its offset
             into a fresh terminal of that size shows it (for reviewers)

The bytes are taken with tmux's pipe-pane, switched on before the program
starts: the pane first runs a wrapper that waits on a fifo, and only once the
pipe is in place does the wrapper exec the program.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
CORPUS = os.path.join(REPO, "tests", "corpus", "agents")
CACHE = os.path.expanduser(os.environ.get("RUK_CORPUS_CACHE", "~/.cache/ruk-corpus"))
PREFIX = os.path.join(CACHE, "npm")
SOCKET = "corpus"

# Set once the server runs (in a config file, some of these stop tmux 3.3a
# from starting a session).
TMUX_OPTIONS = [("status", "off"), ("default-terminal", "xterm-256color"), ("escape-time", "0"),
                ("remain-on-exit", "on"), ("history-limit", "100")]


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-L", SOCKET, *args], check=check, capture_output=True, text=True).stdout


class Session:
    def __init__(self, name, program, rows, cols, port, control):
        self.name, self.program, self.rows, self.cols, self.port = name, program, rows, cols, port
        self.work = tempfile.mkdtemp(prefix=name + ".", dir=os.path.join(CACHE, "homes"))
        self.home = os.path.join(self.work, "home")
        self.project = os.path.join(self.home, "project")
        self.control = control
        self.out = os.path.join(self.work, "pane.out")
        self.snapshots = []
        self.screens = []
        os.makedirs(self.project)
        self.git("init", "-q", "-b", "main")
        with open(os.path.join(self.project, "README.md"), "w") as f:
            f.write("# demo\n\nA small project used to try an agent.\n")
        os.makedirs(os.path.join(self.project, "src"))
        with open(os.path.join(self.project, "src", "main.py"), "w") as f:
            f.write("print('hello')\n")
        self.git("add", "-A")
        self.git("-c", "user.name=Corpus", "-c", "user.email=corpus@example.invalid", "commit", "-q", "-m", "Start")

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.project, check=True, env=dict(os.environ, HOME=self.home))

    def path(self, rel):
        return os.path.join(self.home, rel)

    def write(self, rel, text):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)

    # Running ---------------------------------------------------------------
    def start(self, argv, env):
        fifo = os.path.join(self.work, "go")
        os.mkfifo(fifo)
        base = {
            "HOME": self.home, "USER": "corpus", "LOGNAME": "corpus", "SHELL": "/bin/bash",
            "PATH": os.path.join(PREFIX, "node_modules", ".bin") + ":/usr/local/bin:/usr/bin:/bin",
            "TERM": "xterm-256color", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
        }
        base.update(env)
        exports = " ".join(shlex.quote(k + "=" + v) for k, v in base.items())
        wrapper = os.path.join(self.work, "wrapper.sh")
        with open(wrapper, "w") as f:
            f.write("read _ < %s\ncd %s\nexec env -i %s %s\n" % (
                shlex.quote(fifo), shlex.quote(self.project), exports, " ".join(shlex.quote(a) for a in argv)))
        tmux("new-session", "-d", "-s", self.name, "-x", str(self.cols), "-y", str(self.rows), "bash " + shlex.quote(wrapper))
        tmux("pipe-pane", "-o", "-t", self.name, "cat >> " + shlex.quote(self.out))
        # The pipe's cat must be running before the first byte.
        deadline = time.time() + 10
        while not os.path.exists(self.out) and time.time() < deadline:
            time.sleep(0.05)
        with open(fifo, "w") as f:
            f.write("go\n")
        self.started = time.time()

    def size(self):
        try:
            return os.path.getsize(self.out)
        except OSError:
            return 0

    def screen(self, escapes=False):
        args = ["capture-pane", "-p", "-t", self.name]
        if escapes:
            args.append("-e")
        return tmux(*args)

    def until(self, pattern, timeout=60):
        deadline = time.time() + timeout
        rx = re.compile(pattern, re.S | re.M)
        while time.time() < deadline:
            if rx.search(self.screen()):
                return True
            time.sleep(0.2)
        sys.stderr.write("%s: no %r after %ss; screen:\n%s\n" % (self.name, pattern, timeout, self.screen()))
        return False

    def quiet(self, gap, timeout=30):
        """Waits until nothing was written for `gap` seconds; returns the offset."""
        deadline = time.time() + timeout
        last, since = self.size(), time.time()
        while time.time() < deadline:
            time.sleep(min(0.01, gap / 4))
            now = self.size()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= gap:
                return now
        return self.size()

    def gone(self, pattern, timeout=60):
        deadline = time.time() + timeout
        rx = re.compile(pattern, re.S | re.M)
        while time.time() < deadline:
            if not rx.search(self.screen()):
                return True
            time.sleep(0.2)
        return False

    def snap(self, state, what, gap=0.6, until=None, timeout=60, gone=None):
        """Records a snapshot once `until` shows and `gone` no longer does."""
        if (until and not self.until(until, timeout)) or (gone and not self.gone(gone, timeout)):
            sys.stderr.write("%s: snapshot %r skipped\n" % (self.name, what))
            return False
        offset = self.quiet(gap)
        shot = self.screen()
        self.snapshots.append({"offset": offset, "state": state, "what": what})
        self.screens.append(shot)
        print("%s @%d [%s] %s" % (self.name, offset, state, what), flush=True)
        return True

    def keys(self, *keys):
        # Keys sent while a screen is still being drawn get lost in some of them.
        self.quiet(0.4, timeout=1)
        tmux("send-keys", "-t", self.name, *keys)

    def type(self, text):
        tmux("send-keys", "-t", self.name, "-l", text)

    def mode(self, m):
        with open(os.path.join(self.control, "mode"), "w") as f:
            f.write(m)

    def stop(self):
        pid = tmux("display-message", "-p", "-t", self.name, "#{pane_pid}", check=False).strip()
        if pid.isdigit():
            try:
                os.kill(int(pid), signal.SIGTERM)
            except ProcessLookupError:
                pass
        self.quiet(0.5, timeout=5)
        tmux("kill-session", "-t", self.name, check=False)
        # Some programs leave daemons in a process group of their own; each
        # one names this session's private folder in its command line,
        # environment or working directory, so only ours are ended.
        for pid in session_processes(self.work):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def session_processes(work):
    found = []
    needle = work.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
            cwd = os.readlink("/proc/%s/cwd" % entry).encode()
        except OSError:
            continue
        if needle in cmdline or needle in environ or cwd.startswith(needle):
            found.append(int(entry))
    return found


def render(data, rows, cols):
    """What a fresh terminal of this size shows after `data`."""
    name = "replay%d" % os.getpid()
    with tempfile.NamedTemporaryFile(delete=False, dir=os.path.join(CACHE, "homes")) as f:
        f.write(data)
        path = f.name
    done = path + ".done"
    cmd = "stty raw -echo; cat %s; touch %s; sleep 600" % (shlex.quote(path), shlex.quote(done))
    tmux("new-session", "-d", "-s", name, "-x", str(cols), "-y", str(rows), cmd)
    deadline = time.time() + 20
    while not os.path.exists(done) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    shot = tmux("capture-pane", "-p", "-t", name)
    tmux("kill-session", "-t", name, check=False)
    os.unlink(path)
    if os.path.exists(done):
        os.unlink(done)
    return shot


def version_of(program):
    package = {"claude": "@anthropic-ai/claude-code", "codex": "@openai/codex", "opencode": "opencode-ai",
               "pi": "@mariozechner/pi-coding-agent", "grok": "@vibe-kit/grok-cli"}[program]
    with open(os.path.join(PREFIX, "node_modules", package, "package.json")) as f:
        return json.load(f)["version"]


def save(session):
    os.makedirs(CORPUS, exist_ok=True)
    with open(session.out, "rb") as f:
        data = f.read()
    last = max((s["offset"] for s in session.snapshots), default=0)
    data = data[:last]  # nothing past the last snapshot is read
    base = os.path.join(CORPUS, session.name)
    with open(base + ".out", "wb") as f:
        f.write(data)
    meta = {"program": session.program, "version": version_of(session.program), "cols": session.cols,
            "rows": session.rows, "snapshots": session.snapshots}
    with open(base + ".json", "w") as f:
        json.dump(meta, f, indent=1, ensure_ascii=False)
        f.write("\n")
    write_text(base, meta, data)


TITLE = re.compile(rb"\x1b\][02];([^\x07\x1b]*)(?:\x07|\x1b\\)")


def title_at(data):
    """The window title the program last set (OSC 0 or 2) in these bytes."""
    titles = TITLE.findall(data)
    return titles[-1].decode("utf-8", "replace") if titles else ""


def write_text(base, meta, data):
    with open(base + ".txt", "w") as f:
        for i, snap in enumerate(meta["snapshots"]):
            shot = render(data[:snap["offset"]], meta["rows"], meta["cols"])
            f.write("=== %d @%d [%s] %s\n" % (i, snap["offset"], snap["state"], snap["what"]))
            f.write("title: %s\n" % title_at(data[:snap["offset"]]))
            f.write("\n".join(line.rstrip() for line in shot.rstrip("\n").split("\n")) + "\n")


def start_tmux():
    """The private tmux server; a session that only sleeps keeps it up between runs."""
    if subprocess.run(["tmux", "-L", SOCKET, "has-session", "-t", "keep"], capture_output=True).returncode != 0:
        tmux("-f", "/dev/null", "new-session", "-d", "-s", "keep", "sleep 86400")
    for name, value in TMUX_OPTIONS:
        tmux("set", "-g", name, value)


def start_server():
    # One server per driver run, so that two runs never share a scenario.
    control = os.path.join(CACHE, "server.%d" % os.getpid())
    os.makedirs(control, exist_ok=True)
    for name in ("port", "mode"):
        if os.path.exists(os.path.join(control, name)):
            os.unlink(os.path.join(control, name))
    log = open(os.path.join(control, "server.log"), "a")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "model_server.py"), "--control", control],
                            stdout=log, stderr=log)
    deadline = time.time() + 10
    while not os.path.exists(os.path.join(control, "port")) and time.time() < deadline:
        time.sleep(0.05)
    with open(os.path.join(control, "port")) as f:
        return proc, int(f.read()), control


def main():
    # Ended by a signal, still stop the session and the model server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.path.insert(0, HERE)
    sys.dont_write_bytecode = True  # no __pycache__ in the repository
    import sessions
    parser = argparse.ArgumentParser(description="Capture agent screens into tests/corpus/agents.")
    parser.add_argument("names", nargs="*", help="sessions to run (default: all); a prefix selects several")
    parser.add_argument("--list", action="store_true", help="list the sessions")
    parser.add_argument("--render", action="store_true", help="only rewrite NAME.txt from NAME.out and NAME.json")
    parser.add_argument("--keep", action="store_true", help="keep the tmux session open at the end")
    args = parser.parse_args()
    table = sessions.SESSIONS
    chosen = [n for n in table if not args.names or any(n == a or n.startswith(a) for a in args.names)]
    if args.list:
        print("\n".join(chosen))
        return
    os.makedirs(os.path.join(CACHE, "homes"), exist_ok=True)
    start_tmux()
    if args.render:
        for name in chosen:
            base = os.path.join(CORPUS, name)
            with open(base + ".json") as f:
                meta = json.load(f)
            with open(base + ".out", "rb") as f:
                write_text(base, meta, f.read())
        return
    server, port, control = start_server()
    try:
        for name in chosen:
            program, rows, cols, run = table[name]
            session = Session(name, program, rows, cols, port, control)
            try:
                run(session)
            finally:
                if not args.keep:
                    session.stop()
            save(session)
            shutil.rmtree(session.work, ignore_errors=True)
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
