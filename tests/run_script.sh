#!/bin/bash
# Runs one script test: tests/scripts/<area>/NAME.tn with NAME.out and the optional
# NAME.err, NAME.status, NAME.in, NAME.args and NAME.d/ (files copied into the work dir).
# The script runs in a fresh temporary directory as "tarn NAME.tn", or, when NAME.args
# exists, as "tarn ARGS" with ARGS taken as shell words (NAME.tn is in the directory).
set -u
tarn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
script=$2
dir=$(dirname "$script")
name=$(basename "$script" .tn)
base=$dir/$name

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$script" "$work/$name.tn"
[ -d "$base.d" ] && cp -R "$base.d/." "$work/"
stdin=/dev/null
[ -f "$base.in" ] && stdin=$base.in

cd "$work"
export TARN="$tarn"
if [ -f "$base.args" ]; then
    eval "set -- $(cat "$base.args")"
else
    set -- "$name.tn"
fi
"$tarn" "$@" <"$stdin" >"$work/.stdout" 2>"$work/.stderr"
status=$?

fail=0
expect_status=0
[ -f "$base.status" ] && expect_status=$(tr -d ' \n' <"$base.status")
if [ "$status" != "$expect_status" ]; then
    echo "exit status: expected $expect_status, got $status"
    fail=1
fi
if [ -f "$base.out" ]; then
    if ! diff -u --label expected-stdout --label actual-stdout "$base.out" "$work/.stdout"; then fail=1; fi
elif [ -s "$work/.stdout" ]; then
    echo "unexpected stdout:"; cat "$work/.stdout"; fail=1
fi
if [ -f "$base.err" ]; then
    if ! diff -u --label expected-stderr --label actual-stderr "$base.err" "$work/.stderr"; then fail=1; fi
elif [ -s "$work/.stderr" ] && [ "$fail" = 0 ] && [ "$expect_status" = 0 ]; then
    echo "unexpected stderr:"; cat "$work/.stderr"; fail=1
fi
if [ "$fail" != 0 ] && [ ! -f "$base.err" ] && [ -s "$work/.stderr" ]; then
    echo "stderr was:"; cat "$work/.stderr"
fi
exit $fail
