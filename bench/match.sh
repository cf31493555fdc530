#!/bin/bash
# Pattern-matching jobs: tarn against mawk, gawk, GNU grep and sed on generated inputs of
# about 30 MB (word lines and a web log). Prints the median CPU time of 5 whole-process runs
# per command and the ratio tarn/peer for each job.
# Usage: bench/match.sh [megabytes] [runs]   (after `make`; TARN=path selects another build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tarn=${TARN:-$here/build/tarn}
size=$(( ${1:-30} * 1000000 ))
runs=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-match.XXXXXX")
trap 'rm -rf "$work"' EXIT
awk=$(command -v mawk || command -v awk)
. "$here/bench/common.sh"

# Word lines: about 88% hold "pra", a few hold foo or error in some case.
$awk -v size="$size" 'BEGIN {
    srand(13)
    nw = split("the of and shipra zenpra pradesh prakash foo error Error ERROR banana manager canal standard plan an another Zenith Shiva Delta data value report status pending amount annual Kansas Indiana pragmatic apra spray", w, " ")
    while (bytes < size) {
        line = ""
        n = 6 + int(rand() * 10)
        for (j = 0; j < n; j++) {
            r = rand()
            if (r < 0.03) x = w[8]; else if (r < 0.05) x = w[9 + int(rand() * 3)]; else x = w[1 + int(rand() * nw)]
            if (x == "foo" && rand() < 0.9) x = "fog"
            if (x ~ /^(error|Error|ERROR)$/ && rand() < 0.8) x = "errand"
            line = line (j ? " " : "") x
        }
        print line
        bytes += length(line) + 1
    }
}' >"$work/text.txt"
# Web log.
web_log "$awk" "$size" >"$work/log.txt"
text=$work/text.txt
log=$work/log.txt

# Median CPU time (user + system) of $runs runs, in seconds: the machine may be shared, and
# CPU time is what a busy neighbour disturbs least.
median() {
    python3 - "$runs" "$work/out" "$@" <<'PY'
import os, subprocess, sys
runs, out, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
times = []
for _ in range(runs):
    with open(out, "wb") as f:
        p = subprocess.Popen(cmd, stdout=f)
        _, _, ru = os.wait4(p.pid, 0)
    times.append(ru.ru_utime + ru.ru_stime)
times.sort()
print("%.3f" % times[(runs - 1) // 2], end="")
PY
}

# job NAME -- TARN-ARGS... -- PEER-LABEL PEER-COMMAND ... (peers separated by --)
job() {
    local name=$1; shift; shift
    local targs=()
    while [ "$1" != -- ]; do targs+=("$1"); shift; done
    shift
    local tt
    tt=$(median "$tarn" "${targs[@]}")
    printf '%-14s %-10s %8s s\n' "$name" tarn "$tt"
    while [ $# -gt 0 ]; do
        local label=$1; shift
        local cmd=()
        while [ $# -gt 0 ] && [ "$1" != -- ]; do cmd+=("$1"); shift; done
        [ $# -gt 0 ] && shift
        command -v "${cmd[0]}" >/dev/null || { printf '%-14s %-10s  missing\n' "" "$label"; continue; }
        local pt
        pt=$(median "${cmd[@]}")
        printf '%-14s %-10s %8s s   tarn/%s %5.2fx\n' "" "$label" "$pt" "$label" "$(echo "$tt / $pt" | bc -l)"
    done
}

echo "inputs: text $(wc -c <"$text") bytes, log $(wc -c <"$log") bytes; median of $runs runs"
job constant -- -ne 'print if /foo/' "$text" -- \
    mawk mawk '/foo/' "$text" -- gawk gawk '/foo/' "$text" -- grep grep foo "$text" -- \
    sed sed -n '/foo/p' "$text"
job alternation -- -ne 'print if /(shi|zen)pra[a-z]* [A-Z]/' "$text" -- \
    mawk mawk '/(shi|zen)pra[a-z]* [A-Z]/' "$text" -- gawk gawk '/(shi|zen)pra[a-z]* [A-Z]/' "$text" -- \
    grep grep -E '(shi|zen)pra[a-z]* [A-Z]' "$text" -- sed sed -nE '/(shi|zen)pra[a-z]* [A-Z]/p' "$text"
job class -- -ne 'print if /[0-9]+\.[0-9]+\.[0-9]+/' "$log" -- \
    mawk mawk '/[0-9]+\.[0-9]+\.[0-9]+/' "$log" -- gawk gawk '/[0-9]+\.[0-9]+\.[0-9]+/' "$log" -- \
    grep grep -E '[0-9]+\.[0-9]+\.[0-9]+' "$log" -- sed sed -nE '/[0-9]+\.[0-9]+\.[0-9]+/p' "$log"
job fold -- -ne 'print if /error/i' "$text" -- \
    mawk mawk 'tolower($0) ~ /error/' "$text" -- gawk gawk -v IGNORECASE=1 '/error/' "$text" -- \
    grep grep -i error "$text" -- sed sed -n '/error/Ip' "$text"
job subst-const -- -pe 's/an/AN/g' "$text" -- \
    mawk mawk '{ gsub(/an/, "AN") } 1' "$text" -- gawk gawk '{ gsub(/an/, "AN") } 1' "$text" -- \
    sed sed 's/an/AN/g' "$text"
job subst-class -- -pe 's/[0-9]+/N/g' "$log" -- \
    mawk mawk '{ gsub(/[0-9]+/, "N") } 1' "$log" -- gawk gawk '{ gsub(/[0-9]+/, "N") } 1' "$log" -- \
    sed sed -E 's/[0-9]+/N/g' "$log"

# Patterns that make a plain backtracker take exponential time: 200 matches per size; the
# time should grow in proportion to the subject.
echo "-- backtracking traps: 200 matches each, CPU seconds by subject length"
for pattern in '^(a|a)*$' '(x+x+)+y'; do
    for n in 2500 5000 10000; do
        t=$(median "$tarn" -e '
            ($p, $n) = @ARGV;
            $a = "a" x $n; $x = "x" x $n;
            @s = ("$a!", $a, "y${x}z", "y$x!xxy");
            for $i (1..50) { for $s (@s) { $hits++ if $s =~ /$p/ } }
            print "$hits\n";' "$pattern" "$n")
        printf '%-14s n=%-6s %8s s\n' "$pattern" "$n" "$t"
    done
done
