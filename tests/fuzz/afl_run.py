#!/usr/bin/env python3
"""AFL++ on the whole interpreter: the script is the input file. Starts from the safe script
tests and some generated programs; every crash AFL records is run again through the
sanitizer build, minimised and kept like the campaign's (campaign.py)."""
import argparse
import glob
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import campaign  # noqa: E402
import gen  # noqa: E402
import mutate  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--time", type=int, default=600)
    ap.add_argument("--asan", default="build-asan/tarn", help="sanitizer build to check crashes with")
    ap.add_argument("--crashes", default=os.path.join(campaign.ROOT, "tests", "fuzz", "crashes"))
    ap.add_argument("tarn", help="the AFL-instrumented interpreter")
    a = ap.parse_args()
    tarn = os.path.abspath(a.tarn)
    work = os.path.join(os.path.dirname(tarn), "afl")
    seeds, out, run_dir = (os.path.join(work, d) for d in ("in", "out", "run"))
    for d in (seeds, run_dir):
        os.makedirs(d, exist_ok=True)
    if not os.listdir(seeds):
        for i, text in enumerate(mutate.corpus(campaign.ROOT)):
            with open(os.path.join(seeds, "t%03d.tn" % i), "w", encoding="latin-1") as f:
                f.write(text)
        rng = random.Random(1)
        for i in range(50):
            with open(os.path.join(seeds, "g%03d.tn" % i), "w", encoding="latin-1") as f:
                f.write(gen.program(rng))
    env = campaign.environment(run_dir)
    del env["ASAN_OPTIONS"], env["UBSAN_OPTIONS"]   # the AFL build has no sanitizer
    env = dict(env, AFL_SKIP_CPUFREQ="1", AFL_NO_UI="1",
               AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES="1", AFL_NO_AFFINITY="1")
    resume = os.path.isdir(os.path.join(out, "default", "queue"))
    args = ["afl-fuzz", "-i", "-" if resume else seeds, "-o", out, "-V", str(a.time), "-t", "3000",
            "-m", "none", "--", tarn, "@@"]
    afl = shutil.which("afl-fuzz")
    if not afl:
        sys.exit("afl-fuzz not found: install the Debian package afl++")
    args[0] = afl
    with open(os.path.join(work, "afl.log"), "wb") as log:
        subprocess.run(args, cwd=run_dir, env=env, stdout=log, stderr=subprocess.STDOUT)
    stats = {}
    try:
        with open(os.path.join(out, "default", "fuzzer_stats")) as f:
            for line in f:
                k, _, v = line.partition(":")
                stats[k.strip()] = v.strip()
    except OSError:
        pass
    print("fuzz: afl: %s executions, %s saved crashes, %s saved hangs" %
          (stats.get("execs_done", "?"), stats.get("saved_crashes", stats.get("unique_crashes", "?")),
           stats.get("saved_hangs", stats.get("unique_hangs", "?"))))
    seen = set()  # every kept reproducer passes: a kept signature met again is a new fault
    scratch = os.path.join(work, "check")
    status = 0
    for path in sorted(glob.glob(os.path.join(out, "default", "crashes", "id:*"))):
        with open(path, "rb") as f:
            case = campaign.Case("afl", f.read().decode("latin-1"))
        sig = campaign.run(os.path.abspath(a.asan), case, scratch, 10)[0]
        if not sig:
            continue
        status = 1
        if sig in seen:
            print("  CRASH %s (met earlier in this run)" % sig)
            continue
        small = campaign.minimise(os.path.abspath(a.asan), case, sig, scratch, 10)
        seen.add(sig)
        print("  CRASH %s kept %s" % (sig, os.path.relpath(campaign.save(a.crashes, small, sig), campaign.ROOT)))
    shutil.rmtree(scratch, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
