#!/bin/bash
# The Vim support: .tn files and "#!...tarn" scripts get the file type tarn and its colours.
set -u
command -v vim >/dev/null 2>&1 || { echo "vim is not installed: skipped"; exit 77; }
rtp=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-vim.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '# totals\n$t{$F[0]} += 1; print "n=$n\\n" if /x/;\n' > a.tn
printf '#!/usr/local/bin/tarn -w\ns/a/b/g;\n' > script
printf '#!/bin/sh\necho\n' > other
probe() { # file line col
    vim -u NONE -N -Es --cmd "set rtp^=$rtp" -c 'filetype on' -c 'syntax on' -c "e $1" \
        -c "call writefile([&filetype . ' ' . synIDattr(synID($2, $3, 1), 'name')], 'out')" \
        -c 'qa!' </dev/null >/dev/null 2>&1
    cat out 2>/dev/null; rm -f out
}
fail=0
expect() { local got; got=$(probe "$1" "$2" "$3"); [ "$got" = "$4" ] || { echo "$1 $2:$3: expected '$4', got '$got'"; fail=1; }; }
expect a.tn 1 1 "tarn tarnComment"
expect a.tn 2 1 "tarn tarnVar"
expect a.tn 2 17 "tarn tarnFunction"
expect a.tn 2 24 "tarn tarnString"
expect a.tn 2 26 "tarn tarnVar"
expect a.tn 2 28 "tarn tarnSpecial"
expect a.tn 2 32 "tarn tarnConditional"
expect a.tn 2 35 "tarn tarnQuote"
expect script 2 1 "tarn tarnQuote"
expect other 1 1 "sh shComment"
exit $fail
