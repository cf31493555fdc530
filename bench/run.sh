#!/bin/bash
# Whole-process timings of tarn against awk and sed on a large generated input.
# Usage: bench/run.sh [lines]   (run after `make`; prints seconds per command, best of 3)
# TARN=path/to/tarn selects another build.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tarn=${TARN:-$here/build/tarn}
lines=${1:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$work/input.txt

awk -v n="$lines" 'BEGIN {
    srand(7)
    split("alpha beta gamma delta epsilon zeta eta theta iota kappa", w, " ")
    for (i = 1; i <= n; i++) {
        line = i
        for (j = 0; j < 8; j++) line = line " " w[int(rand() * 10) + 1]
        if (i % 97 == 0) line = line " needle"
        print line
    }
}' >"$input"

best() {
    local best=999999 t
    for _ in 1 2 3; do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    done
    printf '%8.3f s  %s\n' "$best" "$*"
}

echo "input: $lines lines, $(wc -c <"$input") bytes"
echo "-- constant-string filter"
best "$tarn" -ne 'print if /needle/' "$input"
best awk '/needle/' "$input"
best sed -n '/needle/p' "$input"
echo "-- alternation filter"
best "$tarn" -ne 'print if /theta|iota/' "$input"
best awk '/theta|iota/' "$input"
best sed -n -E '/theta|iota/p' "$input"
echo "-- global substitution"
best "$tarn" -pe 's/alpha/ALPHA/g' "$input"
best sed 's/alpha/ALPHA/g' "$input"
echo "-- field split and sum"
best "$tarn" -ane '$s += $F[0]; END: print "$s\n" if eof()' "$input"
best awk '{ s += $1 } END { print s }' "$input"
echo "-- split and join"
best "$tarn" -ne 'chop; print join(",", split(/ /)), "\n"' "$input"
best awk 'BEGIN { OFS = "," } { $1 = $1; print }' "$input"
echo "-- word frequency"
best "$tarn" -ane 'shift(@F); for $w (@F) { $c{$w}++ } END: if (eof()) { for $k (sort keys %c) { print "$k $c{$k}\n" } }' "$input"
best awk '{ for (i = 2; i <= NF; i++) c[$i]++ } END { for (k in c) print k, c[k] }' "$input"
echo "-- transliteration count"
best "$tarn" -ne '$n += tr/a/a/; END: print "$n\n" if eof()' "$input"
best awk '{ n += gsub(/a/, "a") } END { print n }' "$input"
