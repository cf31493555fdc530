#!/usr/bin/env python3
"""Runs the in-process targets (fuzz_regex, fuzz_parse) for a time each and turns every
crash they report into a script reproducer under tests/fuzz/crashes/."""
import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CRASHES = os.path.join(ROOT, "tests", "fuzz", "crashes")


def seed_corpus(target, corpus):
    """Starting inputs: the script tests for the parser, their patterns for the matcher."""
    if os.listdir(corpus):
        return
    texts = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "scripts", "**", "*.tn"), recursive=True)):
        with open(path, "rb") as f:
            texts.append(f.read())
    if target == "fuzz_parse":
        for i, t in enumerate(texts):
            with open(os.path.join(corpus, "s%04d" % i), "wb") as f:
                f.write(t[:1024])
        return
    pats = set()
    for t in texts:
        for m in re.finditer(rb"=~\s*m?/((?:[^/\\\n]|\\.)+)/", t):
            pats.add(m.group(1)[:255])
    for i, p in enumerate(sorted(pats)):
        with open(os.path.join(corpus, "r%04d" % i), "wb") as f:
            f.write(bytes([i & 1, len(p)]) + p + b"one two  three\n4, 5 abcabc xyz")


def reproducer(target, data):
    """Script text and argument words that take the interpreter down the same path."""
    if target == "fuzz_parse":
        return data, ["-c"]
    n = min(data[1], len(data) - 2) if len(data) > 1 else 0
    pattern, subject = data[2:2 + n], data[2 + n:]
    fold = "i" if data and data[0] & 1 else ""
    text = ('$p = pack("H*", "%s"); $s = pack("H*", "%s");\n'
            'eval { while ($s =~ /$p/g%s) { last if ++$k > 8; } };\n'
            % (pattern.hex(), subject.hex(), fold))
    return text.encode(), []


def keep(target, path):
    with open(path, "rb") as f:
        data = f.read()
    text, switches = reproducer(target, data)
    stem = "%s_%s" % (target, hashlib.sha1(data).hexdigest()[:8])
    os.makedirs(CRASHES, exist_ok=True)
    base = os.path.join(CRASHES, stem)
    with open(base + ".tn", "wb") as f:
        if not switches:
            f.write(b"# fuzz: %s\n" % target.encode())
        f.write(text)
    if switches:
        with open(base + ".args", "w") as f:
            f.write(" ".join(switches + [stem + ".tn"]) + "\n")
    return base + ".tn"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--time", type=int, default=60, help="seconds for each target")
    ap.add_argument("--runs", type=int, default=0, help="inputs for each target instead of a time")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("targets", nargs="+")
    a = ap.parse_args()
    status = 0
    for exe in a.targets:
        exe = os.path.abspath(exe)
        target = os.path.basename(exe)
        work = os.path.join(os.path.dirname(os.path.abspath(exe)), "fuzz-" + target)
        corpus = os.path.join(work, "corpus")
        artifacts = os.path.join(work, "artifacts")
        os.makedirs(corpus, exist_ok=True)
        shutil.rmtree(artifacts, ignore_errors=True)
        os.makedirs(artifacts)
        seed_corpus(target, corpus)
        # A pattern that backtracks for ages is slow, not broken: fork mode lets such an
        # input go (timeouts and memory limits are noted) and stops only at a crash.
        args = [exe, corpus, "-max_len=1024", "-timeout=10", "-rss_limit_mb=2560", "-fork=1",
                "-ignore_timeouts=1", "-ignore_ooms=1", "-artifact_prefix=" + artifacts + "/"]
        args.append("-runs=%d" % a.runs if a.runs else "-max_total_time=%d" % a.time)
        if a.seed is not None:
            args.append("-seed=%d" % a.seed)
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
                   PATH="/nonexistent", COMSPEC="/nonexistent/sh")
        p = subprocess.run(args, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log = p.stdout.decode("latin-1")
        with open(os.path.join(work, "last.log"), "w") as f:
            f.write(log)
        runs = re.findall(r"^#(\d+): cov:", log, re.M)
        print("fuzz: %s: %s inputs" % (target, runs[-1] if runs else "?"), flush=True)
        found = sorted(glob.glob(os.path.join(artifacts, "crash-*")))
        for path in found:
            report = re.search(r"(ERROR: \w+Sanitizer: [\w-]+|runtime error: [^\n]*|panic: [^\n]*)", log)
            print("  CRASH %s (%s) kept %s" % (target, report.group(1) if report else "?",
                                             os.path.relpath(keep(target, path), ROOT)))
            status = 1
        slow = re.findall(r"oom/timeout/crash: (\d+)/(\d+)/\d+", log)
        if slow and slow[-1] != ("0", "0"):
            print("  %s memory limits, %s timeouts (slow inputs, not crashes)" % slow[-1])
        if p.returncode != 0 and not found:
            print("  %s ended with status %d; see %s" % (target, p.returncode, os.path.join(work, "last.log")))
            print("\n".join(log.splitlines()[-15:]))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
