#!/bin/bash
# Execution jobs: tarn against mawk, gawk and python3 (and cat for pass-through) on generated
# inputs of about 30 MB: field count by key over a web log, sum by key with -a over a table,
# word frequency over text, -pe '' pass-through, a 3,000,000-iteration numeric loop and the
# start-up of an empty script. Prints the median CPU time (user + system) of the runs of each
# command and the ratio tarn/peer.
# Usage: bench/exec.sh [megabytes] [runs] [job...]   (after `make`)
#   TARN=path selects another build; INPUTS=dir keeps the generated inputs there for reuse.
#   Jobs: logcount tablesum wordfreq passthru loop startup (the default), and the short
#   one-statement jobs printf index substr upper.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tarn=${TARN:-$here/build/tarn}
mb=${1:-30}
size=$((mb * 1000000))
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
jobs=${*:-logcount tablesum wordfreq passthru loop startup}
if [ -n "${INPUTS:-}" ]; then
    work=$INPUTS
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-exec.XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi
awk=$(command -v mawk || command -v awk)
. "$here/bench/common.sh"
# The interpreter itself, not a version-manager shim that starts a shell first.
python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)

log=$work/log-$mb.txt
table=$work/table-$mb.txt
text=$work/text-$mb.txt
[ -s "$log" ] || web_log "$awk" "$size" >"$log"
# Table: a key out of 2000, then five numeric columns.
[ -s "$table" ] || $awk -v size="$size" 'BEGIN {
    srand(19)
    while (bytes < size) {
        line = "k" int(rand() * 2000) " " int(rand() * 1000) " " int(rand() * 100000) / 100 " " int(rand() * 50) " " int(rand() * 9999) " " int(rand() * 7)
        print line
        bytes += length(line) + 1
    }
}' >"$table"
# Text: words made of syllables, some words far more frequent than others.
[ -s "$text" ] || $awk -v size="$size" 'BEGIN {
    srand(23)
    ns = split("ka lo mi ne ru sa ti vo de pa shi zen pra an el or un is", s, " ")
    for (i = 1; i <= 20000; i++) {
        w = ""
        n = 1 + int(rand() * 3)
        for (j = 0; j < n; j++) w = w s[1 + int(rand() * ns)]
        word[i] = w
    }
    while (bytes < size) {
        line = ""
        n = 5 + int(rand() * 10)
        for (j = 0; j < n; j++) {
            r = rand()
            line = line (j ? " " : "") word[1 + int(r * r * r * 20000)]
        }
        print line
        bytes += length(line) + 1
    }
}' >"$text"

# Median CPU time (user + system) of $runs measurements, in seconds; each measurement runs
# the command `repeat` times (start-up is too short to time once) and gives the mean.
median() {
    local repeat=$1
    shift
    "${python:-python3}" - "$runs" "$repeat" "$work/out" "$@" <<'PY'
import os, subprocess, sys
runs, repeat, out, cmd = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
times = []
for _ in range(runs):
    total = 0.0
    for _ in range(repeat):
        with open(out, "wb") as f:
            p = subprocess.Popen(cmd, stdout=f)
            _, _, ru = os.wait4(p.pid, 0)
        total += ru.ru_utime + ru.ru_stime
    times.append(total / repeat)
times.sort()
print("%.4f" % times[(runs - 1) // 2], end="")
PY
}

# job NAME REPEAT -- TARN-ARGS... -- PEER-LABEL PEER-COMMAND ... (peers separated by --)
job() {
    local name=$1 repeat=$2
    shift 3
    case " $jobs " in *" $name "*) ;; *) return 0 ;; esac
    local targs=()
    while [ "$1" != -- ]; do targs+=("$1"); shift; done
    shift
    local tt best=""
    tt=$(median "$repeat" "$tarn" "${targs[@]}")
    printf '%-10s %-8s %9s s\n' "$name" tarn "$tt"
    while [ $# -gt 0 ]; do
        local label=$1; shift
        local cmd=()
        while [ $# -gt 0 ] && [ "$1" != -- ]; do cmd+=("$1"); shift; done
        [ $# -gt 0 ] && shift
        [ -n "${cmd[0]}" ] && command -v "${cmd[0]}" >/dev/null || { printf '%-10s %-8s  missing\n' "" "$label"; continue; }
        local pt
        pt=$(median "$repeat" "${cmd[@]}")
        printf '%-10s %-8s %9s s   tarn/%-7s %5.2fx\n' "" "$label" "$pt" "$label" "$(echo "$tt / $pt" | bc -l)"
        case $label in mawk | gawk) [ -z "$best" ] || [ "$(echo "$pt < $best" | bc)" = 1 ] && best=$pt ;; esac
    done
    [ -z "$best" ] || printf '%-10s %-8s %9s     tarn/awk     %5.2fx\n' "" "" "" "$(echo "$tt / $best" | bc -l)"
}

echo "inputs: log $(wc -c <"$log"), table $(wc -c <"$table"), text $(wc -c <"$text") bytes; median of $runs runs"
job logcount 1 -- -ane '$c{$F[0]}++; END: if (eof()) { for $k (keys %c) { print "$k $c{$k}\n" } }' "$log" -- \
    mawk mawk '{ c[$1]++ } END { for (k in c) print k, c[k] }' "$log" -- \
    gawk gawk '{ c[$1]++ } END { for (k in c) print k, c[k] }' "$log" -- \
    python3 "$python" -c 'import sys
c = {}
for l in open(sys.argv[1]):
    k = l.split()[0]
    c[k] = c.get(k, 0) + 1
for k in c: print(k, c[k])' "$log"
job tablesum 1 -- -ane '$s{$F[0]} += $F[2]; END: if (eof()) { for $k (keys %s) { print "$k $s{$k}\n" } }' "$table" -- \
    mawk mawk '{ s[$1] += $3 } END { for (k in s) print k, s[k] }' "$table" -- \
    gawk gawk '{ s[$1] += $3 } END { for (k in s) print k, s[k] }' "$table" -- \
    python3 "$python" -c 'import sys
s = {}
for l in open(sys.argv[1]):
    f = l.split()
    s[f[0]] = s.get(f[0], 0) + float(f[2])
for k in s: print(k, s[k])' "$table"
job wordfreq 1 -- -ane 'for $w (@F) { $c{$w}++ } END: if (eof()) { for $k (keys %c) { print "$k $c{$k}\n" } }' "$text" -- \
    mawk mawk '{ for (i = 1; i <= NF; i++) c[$i]++ } END { for (k in c) print k, c[k] }' "$text" -- \
    gawk gawk '{ for (i = 1; i <= NF; i++) c[$i]++ } END { for (k in c) print k, c[k] }' "$text" -- \
    python3 "$python" -c 'import sys
c = {}
for l in open(sys.argv[1]):
    for w in l.split(): c[w] = c.get(w, 0) + 1
for k in c: print(k, c[k])' "$text"
job passthru 1 -- -pe '' "$log" -- \
    mawk mawk 1 "$log" -- gawk gawk 1 "$log" -- \
    python3 "$python" -c 'import sys
o = sys.stdout.write
for l in open(sys.argv[1]): o(l)' "$log" -- \
    cat cat "$log"
job loop 1 -- -e 'for ($i = 0; $i < 3000000; $i++) { $s += $i; } print "$s\n";' -- \
    mawk mawk 'BEGIN { for (i = 0; i < 3000000; i++) s += i; print s }' -- \
    gawk gawk 'BEGIN { for (i = 0; i < 3000000; i++) s += i; print s }' -- \
    python3 "$python" -c 's = 0
for i in range(3000000): s += i
print(s)'
job startup 100 -- -e '' -- \
    mawk mawk 'BEGIN { }' -- gawk gawk 'BEGIN { }' -- python3 "$python" -S -c ''
# Short one-statement jobs over the word lines, not in the default list (name them to run
# them): the statement machinery weighs most here.
job printf 1 -- -ane 'printf("%-12s %6d %s\n", $F[1], $., $F[0])' "$text" -- \
    mawk mawk '{ printf("%-12s %6d %s\n", $2, NR, $1) }' "$text" -- \
    gawk gawk '{ printf("%-12s %6d %s\n", $2, NR, $1) }' "$text"
job index 1 -- -ne '$n++ if index($_, "pra") >= 0; END: print "$n\n" if eof()' "$text" -- \
    mawk mawk 'index($0, "pra") { n++ } END { print n }' "$text" -- \
    gawk gawk 'index($0, "pra") { n++ } END { print n }' "$text"
job substr 1 -- -ne 'print substr($_, 2, 5), "\n"' "$text" -- \
    mawk mawk '{ print substr($0, 3, 5) }' "$text" -- \
    gawk gawk '{ print substr($0, 3, 5) }' "$text"
job upper 1 -- -ne 'print "\U$_"' "$text" -- \
    mawk mawk '{ print toupper($0) }' "$text" -- \
    gawk gawk '{ print toupper($0) }' "$text"
