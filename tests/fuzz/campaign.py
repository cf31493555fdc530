#!/usr/bin/env python3
"""Fuzzing campaign against the interpreter: generated programs, mutated script tests and
-n/-p filters over hostile data. A crash (a signal, a sanitizer report or "panic:") is
minimised and kept under the crash directory with its signature, once per signature.

Case i of a run is made from its own generator seeded by (seed, i), so a run with a fixed
seed and --count is the same whatever the time or the number of jobs.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402
import mutate  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
                 signal.SIGTRAP, signal.SIGSYS}
ASAN = re.compile(r"ERROR: AddressSanitizer: ([\w-]+)")
# Anchored at a line start: UBSan starts its reports there, and an unanchored search is
# quadratic on a long run of word characters in the output.
UBSAN = re.compile(r"^([\w/.-]+):(\d+):\d+: runtime error: ([a-z -]+)", re.M)
FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (\S+) (\S*/src/\S+?):(\d+)")
PANIC = re.compile(rb"panic: ([^\n]*)")


def environment(work):
    env = {
        "PATH": "/nonexistent",           # no command can be found ...
        "COMSPEC": "/nonexistent/sh",     # ... and no command interpreter started
        "HOME": work, "TMPDIR": work, "LC_ALL": "C",
        "TARNLIB": os.path.join(ROOT, "lib"),
        "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=1024:"
                        "handle_abort=1:symbolize=1:detect_stack_use_after_return=0",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }
    for name in ("ASAN_SYMBOLIZER_PATH", "LLVM_SYMBOLIZER_PATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def limits():
    os.setsid()
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_CPU, (30, 30))


class Case:
    """One run: the script, the switches before it and optional input data after it."""

    def __init__(self, kind, script, switches="", data=None):
        self.kind, self.script, self.switches, self.data = kind, script, switches, data


def run(tarn, case, work, timeout):
    """Runs the case in an emptied `work`; returns (signature or None, status, output)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "prog.tn"), "wb") as f:
        f.write(case.script.encode("latin-1", "replace"))
    args = [tarn] + case.switches.split() + ["prog.tn"]
    if case.data is not None:
        with open(os.path.join(work, "input.dat"), "wb") as f:
            f.write(case.data)
        args.append("input.dat")
    for attempt in range(10):
        try:
            p = subprocess.Popen(args, cwd=work, env=environment(work), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limits)
            break
        except OSError as e:
            if attempt == 9:      # a rebuild may be replacing the program for a moment
                raise SystemExit("cannot run %s: %s" % (tarn, e))
            time.sleep(3)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        return None, "timeout", b""
    return signature(p.returncode, out, err), p.returncode, out[-4000:] + err[-12000:]


def signature(status, out, err):
    text = err.decode("latin-1")
    m = ASAN.search(text)
    if m:
        f = FRAME.search(text, m.end())
        return "asan-%s@%s" % (m.group(1), f.group(1) if f else "?")
    m = UBSAN.search(text)
    if m:
        return "ubsan-%s@%s:%s" % (m.group(3).strip().replace(" ", "-"), os.path.basename(m.group(1)), m.group(2))
    m = PANIC.search(err) or PANIC.search(out)
    if m:
        words = re.sub(rb"[-\d]+", b"N", m.group(1).split(b" at ")[0]).split()[:3]
        return "panic-" + "-".join(w.decode("latin-1") for w in words)
    if status < 0 and -status in CRASH_SIGNALS:
        return "signal-" + signal.Signals(-status).name
    return None


def make_case(seed, i, texts):
    rng = random.Random("%d/%d" % (seed, i))
    k = i % 10
    if k < 6 or not texts:
        return Case("gen", gen.program(rng))
    if k < 8:
        for _ in range(20):
            text = mutate.mutate(rng, texts)
            if text is not None:
                return Case("mutate", text)
        return Case("gen", gen.program(rng))
    script, switches, data = gen.filter_case(rng)
    return Case("filter", script, switches, data)


def ddmin(items, test, budget):
    """Smallest sublist of `items` (by chunks) for which test() holds; `budget` is a run count."""
    n = 2
    while len(items) >= 2 and budget[0] > 0:
        chunk = max(1, len(items) // n)
        done = False
        for start in range(0, len(items), chunk):
            rest = items[:start] + items[start + chunk:]
            budget[0] -= 1
            if rest and test(rest):
                items, n, done = rest, max(n - 1, 2), True
                break
            if budget[0] <= 0:
                break
        if not done:
            if chunk == 1:
                break
            n = min(len(items), n * 2)
    return items


TOKENS = re.compile(r"\s+|\w+|.", re.S)


def minimise(tarn, case, sig, work, timeout, runs=300):
    budget = [runs]

    def same(script=None, data=None):
        c = Case(case.kind, case.script if script is None else script, case.switches,
                 case.data if data is None else data)
        return run(tarn, c, work, timeout)[0] == sig

    lines = case.script.split("\n")
    lines = ddmin(lines, lambda ls: same(script="\n".join(ls)), budget)
    toks = TOKENS.findall("\n".join(lines))
    toks = ddmin(toks, lambda ts: same(script="".join(ts)), budget)
    script = "".join(toks)
    data = case.data
    if data:
        parts = data.split(b"\n")
        parts = ddmin(parts, lambda ps: same(script=script, data=b"\n".join(ps)), budget)
        data = b"\n".join(parts)
    return Case(case.kind, script, case.switches, data)


def known_signatures(crash_dir):
    sigs = set()
    for name in os.listdir(crash_dir) if os.path.isdir(crash_dir) else []:
        if name.endswith(".tn"):
            with open(os.path.join(crash_dir, name), encoding="latin-1") as f:
                first = f.readline()
            if first.startswith("# fuzz: "):
                sigs.add(first[8:].strip())
    return sigs


def save(crash_dir, case, sig):
    os.makedirs(crash_dir, exist_ok=True)
    # Every kept reproducer is a test that passes, so a signature met again is a new fault
    # with the same top frame: the name tells the cases apart.
    digest = hashlib.sha1(sig.encode() + case.script.encode("latin-1", "replace")).hexdigest()[:8]
    stem = re.sub(r"[^\w]+", "_", sig.split("@")[0]) + "_" + digest
    base = os.path.join(crash_dir, stem)
    with open(base + ".tn", "wb") as f:
        f.write(("# fuzz: %s\n" % sig).encode() + case.script.encode("latin-1", "replace"))
    if case.switches or case.data is not None:
        with open(base + ".args", "w") as f:
            f.write(" ".join(case.switches.split() + [stem + ".tn"] + (["input.dat"] if case.data is not None else [])) + "\n")
    if case.data is not None:
        with open(base + ".data", "wb") as f:
            f.write(case.data)
    return base + ".tn"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tarn", required=True)
    ap.add_argument("--time", type=float, default=600, help="seconds (ignored with --count)")
    ap.add_argument("--count", type=int, default=0, help="run exactly this many cases")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=5)
    ap.add_argument("--crashes", default=os.path.join(ROOT, "tests", "fuzz", "crashes"))
    ap.add_argument("--no-save", action="store_true", help="report crashes without keeping them")
    ap.add_argument("--first", type=int, default=0, help="index of the first case")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else int(time.time())
    tarn = os.path.abspath(a.tarn)
    texts = mutate.corpus(ROOT)
    known = known_signatures(a.crashes)
    scratch = tempfile.mkdtemp(prefix="tarn-fuzz.")
    lock = threading.Lock()
    stats = {"runs": 0, "gen": 0, "mutate": 0, "filter": 0, "timeout": 0, "nonzero": 0, "min_runs": 0}
    crashes = {}      # signature -> [count, saved path or None]
    deadline = time.time() + a.time
    counter = [a.first]
    report = [time.time() + 300]

    def next_index():
        with lock:
            if a.count and counter[0] >= a.first + a.count:
                return None
            if not a.count and time.time() >= deadline:
                return None
            counter[0] += 1
            return counter[0] - 1

    def worker(w):
        work = os.path.join(scratch, "w%d" % w)
        while True:
            i = next_index()
            if i is None:
                return
            case = make_case(seed, i, texts)
            sig, status, _ = run(tarn, case, work, a.timeout)
            with lock:
                stats["runs"] += 1
                if time.time() >= report[0]:
                    report[0] = time.time() + 300
                    print("fuzz: %d runs, %d distinct crash(es) so far" % (stats["runs"], len(crashes)), flush=True)
                stats[case.kind] += 1
                if status == "timeout":
                    stats["timeout"] += 1
                elif status != 0:
                    stats["nonzero"] += 1
                if sig is None:
                    continue
                first = sig not in crashes
                crashes.setdefault(sig, [0, None])[0] += 1
            if not first:
                continue
            print("case %d (%s): %s" % (i, case.kind, sig), flush=True)
            if a.no_save:
                continue
            small = minimise(tarn, case, sig, work, a.timeout)
            if run(tarn, small, work, a.timeout)[0] != sig:
                small = case
            path = save(a.crashes, small, sig)
            with lock:
                crashes[sig][1] = path
            print("  kept %s" % os.path.relpath(path, ROOT), flush=True)

    print("fuzz: seed %d, first case %d" % (seed, a.first), flush=True)
    start = time.time()
    try:
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            for f in [pool.submit(worker, w) for w in range(a.jobs)]:
                f.result()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        summary(seed, a, counter, stats, crashes, known, time.time() - start)
    return 1 if crashes else 0


def summary(seed, a, counter, stats, crashes, known, took):
    print("fuzz: seed %d, cases %d..%d: %d runs in %.0fs (%d generated, %d mutated, %d filters; "
          "%d nonzero status, %d timeouts)" % (seed, a.first, counter[0] - 1, stats["runs"], took, stats["gen"],
                                                stats["mutate"], stats["filter"], stats["nonzero"], stats["timeout"]))
    for sig, (count, path) in sorted(crashes.items()):
        note = " (a kept reproducer has this signature)" if sig in known else ""
        print("  CRASH %-60s x%d %s%s" % (sig, count, os.path.relpath(path, ROOT) if path else "", note))
    print("fuzz: %d distinct crash(es)" % len(crashes) if crashes else "fuzz: no crash")


if __name__ == "__main__":
    sys.exit(main())
