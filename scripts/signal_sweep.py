#!/usr/bin/env python3
"""Stops glimcon and pic2tool by a signal at every system call they make
(strace's fault injection) and checks what each stop leaves: every output is
its old content or the whole new one, no folder is ever left, nothing at all
after SIGINT, SIGTERM or SIGHUP, and after SIGKILL at most the named
temporary file (.NAME.glimcon-XXXXXX.tmp, .NAME.pic2tool-XXXXXX.tmp). An
appended file always verifies, and when it is still the old one the same
append run again gives the file one clean append gives.

    scripts/signal_sweep.py [--stride N] [--only CALLS] [--signals KILL,TERM] [--cases a,b]
                            BUILD_DIR

--stride N stops at every Nth system call only (the suite's short sweep);
--only openat,rename stops at every call of those system calls only.
Prints the count of stops per case and signal; exits 1 on any breach.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMP_NAME = re.compile(r"^\.[^/]*\.(glimcon|pic2tool)-[A-Za-z0-9]{6}\.tmp$")
SYSCALL = re.compile(r"^([a-z_0-9]+)\(")
SIGNALS = {"KILL": "SIGKILL", "TERM": "SIGTERM", "INT": "SIGINT", "HUP": "SIGHUP"}


def default_signals():
    # A sweep started in the background (or under nohup) would hand its
    # ignored signals on, and an ignored signal stays ignored.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


def run(cmd, env, cwd, check=True):
    r = subprocess.run(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=default_signals)
    if check and r.returncode != 0:
        sys.exit(f"signal_sweep: {' '.join(cmd)} failed: {r.stderr.decode(errors='replace')}")
    return r


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Case:
    """One command, the files it starts from, and the output it makes."""

    def __init__(self, name, build, work):
        self.name = name
        self.work = work
        self.glimcon = os.path.join(build, "glimcon")
        self.tool = os.path.join(build, "tools", "pic2tool")
        self.env = dict(os.environ, SOURCE_DATE_EPOCH="86400", PIC2_USER="sweep",
                        TMPDIR=os.path.join(work, "tmp"), LC_ALL="C")
        for var in ("GLIMCON_BOARD", "GLIMCON_PORT_TRACE", "GLIMCON_FSYNC"):
            self.env.pop(var, None)
        # A sanitizer build: the leak checker cannot work under strace.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        self.inputs = {}  # file: bytes, put back before every stop
        picture = read(os.path.join(HERE, "samples", "PALADIN.BIN"))
        if name in ("glimcon-p", "glimcon-2"):
            ext = "ppm" if name == "glimcon-p" else "p2"
            self.inputs["PALADIN.BIN"] = picture
            self.target = os.path.join("out", "PALADIN." + ext)
            self.cmd = [self.glimcon, "-p" if ext == "ppm" else "-2", "-oout/", "PALADIN.BIN"]
            return
        self.prepare_tool_inputs(picture)
        if name == "decode":
            self.target = "out/pic.png"
            self.cmd = [self.tool, "decode", "in.p2", "-o", self.target]
        elif name == "encode":
            self.target = "out/pic.p2"
            self.cmd = [self.tool, "encode", "in.ppm", "-o", self.target, "--codec", "P2SS"]
        elif name == "recode":
            self.target = "out/pic.p2"
            self.cmd = [self.tool, "recode", "in.p2", "-o", self.target, "--codec", "P2SF"]
        elif name in ("append", "append-copy"):
            self.target = "out/pic.p2"
            self.cmd = [self.tool, "append", self.target, "block.ppm", "--at", "10,20"]
        else:
            sys.exit(f"signal_sweep: unknown case {name}")

    def prepare_tool_inputs(self, picture):
        os.makedirs(os.path.join(self.work, "out"), exist_ok=True)
        write(os.path.join(self.work, "PALADIN.BIN"), picture)
        run([self.tool, "decode", "--from", "cg", "PALADIN.BIN", "-o", "in.ppm"], self.env,
            self.work)
        run([self.tool, "encode", "in.ppm", "-o", "in.p2", "--codec", "P2SS"], self.env, self.work)
        ppm = read(os.path.join(self.work, "in.ppm"))
        # A small block for append: a 40 x 30 part of nothing in particular.
        block = b"P6\n40 30\n255\n" + bytes((i * 7) & 255 for i in range(40 * 30 * 3))
        self.inputs = {"in.ppm": ppm, "in.p2": read(os.path.join(self.work, "in.p2")),
                       "block.ppm": block}
        if self.name in ("append", "append-copy"):
            base = self.inputs["in.p2"]
            if self.name == "append-copy":
                # More behind the terminator than an append keeps for undoing.
                base += bytes(70 * 1024)
            self.inputs["out/pic.p2"] = base

    def reset(self):
        for d in ("out", "tmp"):
            shutil.rmtree(os.path.join(self.work, d), ignore_errors=True)
            os.makedirs(os.path.join(self.work, d))
        for name, data in self.inputs.items():
            write(os.path.join(self.work, name), data)
        if self.name not in ("append", "append-copy"):
            write(os.path.join(self.work, self.target), b"the old output\n")

    def clean_result(self):
        self.reset()
        run(self.cmd, self.env, self.work)
        return read(os.path.join(self.work, self.target))

    def calls(self):
        """The system calls of one clean run, as (name, nth of that name)."""
        self.reset()
        trace = os.path.join(self.work, "trace")
        run(["strace", "-qq", "-o", trace] + self.cmd, self.env, self.work)
        seen = {}
        points = []
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = SYSCALL.match(line)
                if not m or m.group(1) == "execve":
                    continue
                n = seen[m.group(1)] = seen.get(m.group(1), 0) + 1
                points.append((m.group(1), n))
        return points


def breaches(case, sig, old, new):
    """What is wrong with the folders after a stop."""
    found = []
    for d in ("out", "tmp"):
        for root, dirs, files in os.walk(os.path.join(case.work, d)):
            for x in dirs:
                found.append(f"a folder was left: {os.path.join(root, x)}")
            for x in files:
                path = os.path.relpath(os.path.join(root, x), case.work)
                if path == case.target:
                    continue
                if sig == "SIGKILL" and TEMP_NAME.match(x):
                    continue
                found.append(f"a file was left: {path}")
    got = read(os.path.join(case.work, case.target))
    if not case.name.startswith("append"):
        if got != old and got != new:
            found.append(f"{case.target} is neither old nor new "
                         f"({'absent' if got is None else str(len(got)) + ' bytes'})")
        return found
    # An appended file verifies, and unless it is the new one already, the
    # user's recovery (the same append again) gives the new file.
    v = run([case.tool, "verify", case.target], case.env, case.work, check=False)
    if v.returncode != 0:
        found.append(f"{case.target} does not verify: {v.stdout.decode(errors='replace')}")
    elif got != new:
        run(case.cmd, case.env, case.work, check=False)
        again = read(os.path.join(case.work, case.target))
        if again != new:
            found.append(f"{case.target} was {'old' if got == old else 'neither old nor new'}, "
                         f"and the same append again does not give the new file "
                         f"({len(again)} bytes, not {len(new)})")
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--stride", type=int, default=1)
    ap.add_argument("--only", default="")
    ap.add_argument("--signals", default="KILL,TERM,INT,HUP")
    ap.add_argument("--cases", default="glimcon-p,glimcon-2,decode,encode,recode,append,append-copy")
    args = ap.parse_args()
    if not shutil.which("strace") or subprocess.run(
            ["strace", "-qq", "-o", os.devnull, "true"]).returncode != 0:
        print("signal_sweep: strace is missing or may not trace here", file=sys.stderr)
        return 77
    build = os.path.abspath(args.build)
    failed = 0
    total = 0
    for name in args.cases.split(","):
        with tempfile.TemporaryDirectory() as work:
            case = Case(name, build, work)
            new = case.clean_result()
            old = case.inputs.get(case.target, b"the old output\n")
            points = case.calls()
            if args.only:
                points = [p for p in points if p[0] in args.only.split(",")]
            points = points[::args.stride]
            for short in args.signals.split(","):
                sig = SIGNALS[short]
                stops = bad = 0
                for syscall, nth in points:
                    case.reset()
                    r = run(["strace", "-qq", "-o", "/dev/null", "-e",
                             f"inject={syscall}:signal={sig}:when={nth}"] + case.cmd,
                            case.env, case.work, check=False)
                    # Status 0: the signal came after the work was done.
                    stops += r.returncode != 0
                    for b in breaches(case, sig, old, new):
                        bad += 1
                        print(f"{name} {sig} at {syscall} #{nth}: {b}")
                if stops == 0:
                    bad += 1
                    print(f"{name} {sig}: no run was stopped; is the signal ignored?")
                total += stops
                failed += bad
                print(f"{name:12} {sig:8} {len(points):5} system calls, {stops:5} stopped runs, "
                      f"{bad} breaches", flush=True)
    print(f"{total} stopped runs, {failed} breaches")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
