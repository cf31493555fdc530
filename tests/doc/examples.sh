#!/bin/bash
# Runs every example of a manual page and compares its output with the page.
#
# An example is a .EX/.EE block of the roff source. In it a line "$ COMMAND" is a shell command;
# a command ending in a here-document introducer (<<'EOF') takes the following lines up to the
# terminator as its input; every other line is output the commands print (standard output and
# standard error together). The blocks run in the order of the page, each in one shell, all in
# one fresh directory that starts with the files of tests/doc/fixtures (so a block may use what
# an earlier one made), with the tarn under test first on PATH.
# Only these roff escapes may appear in a block: \e \- \& \(aq \(ga \(dq \(ti \(ha \(rs.
set -u
tarn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
page=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-doc.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Split the page into blocks: $work/blocks/N.sh (the commands), N.out (the output shown), N.line.
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
function unescape(s,    out, c, name, map) {
    out = ""
    while ((i = index(s, "\\")) > 0) {
        out = out substr(s, 1, i - 1)
        c = substr(s, i + 1, 1)
        if (c == "e") { out = out "\\"; s = substr(s, i + 2) }
        else if (c == "-") { out = out "-"; s = substr(s, i + 2) }
        else if (c == "&") { s = substr(s, i + 2) }
        else if (c == "(") {
            name = substr(s, i + 2, 2)
            if (name == "aq") out = out "\047"
            else if (name == "ga") out = out "`"
            else if (name == "dq") out = out "\""
            else if (name == "ti") out = out "~"
            else if (name == "ha") out = out "^"
            else if (name == "rs") out = out "\\"
            else { bad = "unknown escape \\(" name; return "" }
            s = substr(s, i + 4)
        } else { bad = "unknown escape \\" c; return "" }
    }
    return out s
}
/^\.EX/ { inblock = 1; n++; start = NR; heredoc = ""; printf "%d\n", NR > (dir "/" n ".line"); printf "" > (dir "/" n ".sh"); printf "" > (dir "/" n ".out"); next }
/^\.EE/ { inblock = 0; next }
!inblock { next }
/^\.\\"/ { next }
/^\./ { print "line " NR ": request inside an example: " $0 > "/dev/stderr"; exit 2 }
{
    line = unescape($0)
    if (bad != "") { print "line " NR ": " bad > "/dev/stderr"; exit 2 }
    if (heredoc != "") {
        print line >> (dir "/" n ".sh")
        if (line == heredoc) heredoc = ""
        next
    }
    if (substr(line, 1, 2) == "$ ") {
        cmd = substr(line, 3)
        print cmd >> (dir "/" n ".sh")
        if (match(cmd, /<<[\\\047"]?[A-Za-z_]+[\047"]?$/)) {
            heredoc = substr(cmd, RSTART + 2)
            gsub(/[\\\047"]/, "", heredoc)
        }
        next
    }
    print line >> (dir "/" n ".out")
}
END { if (inblock) { print "line " start ": example not closed by .EE" > "/dev/stderr"; exit 2 } }
' "$page" || exit 1

blocks=$(ls "$work/blocks" | grep -c '\.sh$')
[ "$blocks" -gt 0 ] || { echo "$page: no examples"; exit 0; }

fail=0
dir=$work/run
mkdir "$dir"
cp -R "$here/fixtures/." "$dir/"
for n in $(seq 1 "$blocks"); do
    sh=$work/blocks/$n.sh
    line=$(cat "$work/blocks/$n.line")
    if [ ! -s "$sh" ]; then echo "$page:$line: example without a command"; fail=1; continue; fi
    ( cd "$dir" && env -i PATH="$(dirname "$tarn"):/usr/local/bin:/usr/bin:/bin" HOME="$dir" \
        TMPDIR="$dir" LC_ALL=C TZ=UTC TARNLIB="$root/lib" \
        timeout 300 bash "$sh" ) >"$work/$n.actual" 2>&1 </dev/null
    if ! diff -u --label "expected ($page:$line)" --label actual \
            "$work/blocks/$n.out" "$work/$n.actual"; then
        fail=1
    fi
done
[ "$fail" = 0 ] && echo "$page: $blocks examples ran as shown"
exit $fail
