#!/usr/bin/env python3
"""Everyday one-liners: tarn against mawk on a generated word list (500,000 lines, about
26 MB), measured alternately (tarn, then mawk, in each round) so that both see the same load
on a shared machine. Prints each job's median CPU time and the median of the per-round
ratios tarn/mawk with its quartiles.

usage: bench/oneliners.py [rounds] [job...]   TARN=path selects another build; INPUTS=dir
keeps the generated input there for reuse.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARN = os.environ.get("TARN", os.path.join(HERE, "build", "tarn"))

# name, tarn arguments, mawk program (the input file is added to both)
JOBS = [
    ("field3", ["-ane", 'print "$F[2]\\n"'], "{ print $3 }"),
    ("lastfield", ["-ane", 'print $F[$#F], "\\n"'], "{ print $NF }"),
    ("swap", ["-ane", 'print "$F[1] $F[0]\\n"'], "{ print $2, $1 }"),
    ("nf", ["-ane", '$n += @F; END: print "$n\\n" if eof()'], "{ n += NF } END { print n }"),
    ("count", ["-ne", 'END: print "$.\\n" if eof()'], "END { print NR }"),
    ("lensum", ["-ne", '$n += length($_); END: print "$n\\n" if eof()'],
     "{ n += length($0) } END { print n }"),
    ("longlines", ["-ne", "print if length($_) > 60"], "length($0) > 60"),
    ("oddlines", ["-ne", "print if $. % 2"], "NR % 2"),
    ("numcmp", ["-ane", "print if $F[0] > 250000"], "$1 > 250000"),
    ("uniq", ["-ane", "print unless $seen{$F[1]}++"], "!seen[$2]++"),
    ("constant", ["-ne", "print if /needle/"], "/needle/"),
    ("anchor", ["-ne", "print if /^1/"], "/^1/"),
    ("endmatch", ["-ne", "print if /kappa$/"], "/kappa$/"),
    ("choice", ["-ne", "print if /theta|iota/"], "/theta|iota/"),
    ("fold", ["-ne", "print if /ALPHA BETA/i"], "tolower($0) ~ /alpha beta/"),
    ("subst1", ["-pe", "s/beta/BETA/"], '{ sub(/beta/, "BETA"); print }'),
    ("classsub", ["-pe", "s/[aeiou]+/_/g"], '{ gsub(/[aeiou]+/, "_"); print }'),
    ("upper", ["-pe", "tr/a-z/A-Z/"], "{ print toupper($0) }"),
    ("splitc", ["-ne", '@a = split(/a/); $n += @a; END: print "$n\\n" if eof()'],
     '{ n += split($0, a, "a") } END { print n }'),
    ("concat", ["-ne", 'chop; $s = $_ . "|" . $_; print $s, "\\n"'],
     '{ s = $0 "|" $0; print s }'),
]

GENERATOR = """BEGIN {
    srand(7)
    split("alpha beta gamma delta epsilon zeta eta theta iota kappa", w, " ")
    for (i = 1; i <= 500000; i++) {
        line = i
        for (j = 0; j < 8; j++) line = line " " w[int(rand() * 10) + 1]
        if (i % 97 == 0) line = line " needle"
        print line
    }
}"""


def cpu(cmd):
    with open(os.devnull, "wb") as out:
        p = subprocess.Popen(cmd, stdout=out)
        _, _, ru = os.wait4(p.pid, 0)
    return ru.ru_utime + ru.ru_stime


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 5
    names = set(args)
    mawk = shutil.which("mawk")
    if not mawk:
        sys.exit("mawk is not installed")
    work = os.environ.get("INPUTS") or tempfile.mkdtemp(prefix="tarn-oneliners.")
    os.makedirs(work, exist_ok=True)
    data = os.path.join(work, "words-500k.txt")
    if not os.path.exists(data) or os.path.getsize(data) == 0:
        with open(data, "w") as f:
            subprocess.run([mawk, GENERATOR], stdout=f, check=True)
    print("input: %d bytes; %d alternated rounds" % (os.path.getsize(data), rounds))
    for name, targs, prog in JOBS:
        if names and name not in names:
            continue
        ours, theirs, ratios = [], [], []
        for _ in range(rounds):
            a = cpu([TARN] + targs + [data])
            b = cpu([mawk, prog, data])
            ours.append(a)
            theirs.append(b)
            ratios.append(a / b if b else float("inf"))
        ratios.sort()
        q = lambda p: ratios[int(p * (len(ratios) - 1))]
        print("%-10s tarn %.4f s  mawk %.4f s  tarn/mawk %.2f (quartiles %.2f %.2f)" % (
            name, statistics.median(ours), statistics.median(theirs), statistics.median(ratios),
            q(0.25), q(0.75)))
    if not os.environ.get("INPUTS"):
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
