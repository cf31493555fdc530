#!/bin/bash
# Large inputs: a 10 MB file slurped whole, a 1,000,000-line file read into an array, and a
# filter over the 10 MB file. Prints wall seconds and peak resident memory (KB, from
# /usr/bin/time) for tarn, python3 and mawk on the same files, best of 3 runs, and checks
# that tarn's slurp peaks within 2x the file size plus a constant.
# Usage: bench/sizes.sh [megabytes] [lines]   (after `make`; TARN=path selects another build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tarn=${TARN:-$here/build/tarn}
mb=${1:-10}
lines=${2:-1000000}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-sizes.XXXXXX")
trap 'rm -rf "$work"' EXIT
big=$work/big.txt
num=$work/lines.txt
yes 'GET /index.html 200 1043' | head -c $((mb * 1000000)) >"$big"
seq 1 "$lines" >"$num"
size_kb=$(( $(stat -c %s "$big") / 1024 ))
have() { command -v "$1" >/dev/null 2>&1; }

# best of 3: "seconds peak_kb"
measure() {
    local best=""
    for _ in 1 2 3; do
        local r
        r=$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -1)
        if [ -z "$best" ] || awk -v a="${r%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
            best=$r
        fi
    done
    echo "$best"
}

row() {   # job tool command...
    local job=$1 tool=$2
    shift 2
    local r
    r=$(measure "$@")
    printf '%-22s %-8s %8s s %10s KB\n' "$job" "$tool" "${r%% *}" "${r##* }"
}

echo "input: $big ($size_kb KB), $num ($lines lines)"
row "slurp ${mb}MB" tarn "$tarn" -0777 -ne 'print length($_), "\n"' "$big"
have python3 && row "slurp ${mb}MB" python3 python3 -c 'import sys; print(len(open(sys.argv[1], "rb").read()))' "$big"
have mawk && row "slurp ${mb}MB" mawk mawk 'BEGIN { RS = "\001" } { n += length($0) } END { print n }' "$big"
row "array of $lines" tarn "$tarn" -e 'open(F, $ARGV[0]); @l = <F>; print scalar(@l), "\n"' "$num"
have python3 && row "array of $lines" python3 python3 -c 'import sys; print(len(open(sys.argv[1]).readlines()))' "$num"
have mawk && row "array of $lines" mawk mawk '{ l[NR] = $0 } END { print NR }' "$num"
row "filter ${mb}MB" tarn "$tarn" -ne 'print if /200 1043$/' "$big"
have python3 && row "filter ${mb}MB" python3 python3 -c 'import sys, re
p = re.compile(r"200 1043$")
for l in open(sys.argv[1]):
    if p.search(l): sys.stdout.write(l)' "$big"
have mawk && row "filter ${mb}MB" mawk mawk '/200 1043$/' "$big"

peak=$(measure "$tarn" -0777 -ne 'print length($_), "\n"' "$big")
peak=${peak##* }
base=$(measure "$tarn" -e '1')
base=${base##* }
limit=$((2 * size_kb + base))
echo "tarn slurp peak ${peak} KB; limit 2 x ${size_kb} KB + ${base} KB (tarn at rest) = ${limit} KB:" \
    "$([ "$peak" -le "$limit" ] && echo within || echo OVER)"
