#!/bin/bash
# Runs one reproducer kept by the fuzzer: tests/fuzz/crashes/NAME.tn, with NAME.args (the
# command-line words, NAME.tn among them) and NAME.data (copied as input.dat) when present.
# Any ending is fine except a crash: a signal, a sanitizer report or "panic:".
set -u
tarn=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
script=$2
base=${script%.tn}
name=$(basename "$base")

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$script" "$work/$name.tn"
[ -f "$base.data" ] && cp "$base.data" "$work/input.dat"
cd "$work"
if [ -f "$base.args" ]; then
    eval "set -- $(cat "$base.args")"
else
    set -- "$name.tn"
fi
# No command can be found or started: a reproducer only runs the interpreter.
limit=$(command -v timeout) || { echo "timeout (coreutils) not found"; exit 1; }
PATH=/nonexistent COMSPEC=/nonexistent/sh HOME=$work TMPDIR=$work \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:allocator_may_return_null=1:max_allocation_size_mb=1024 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$limit" -s KILL 60 "$tarn" "$@" </dev/null >.stdout 2>.stderr
status=$?
fail=0
if [ "$status" = 137 ]; then
    echo "no end within 60 seconds"; fail=1
else
    # 128 + ILL, TRAP, ABRT, BUS, FPE, SEGV, SYS; other statuses above 128 are exit codes (die: 255)
    case $status in 132|133|134|135|136|139|159) echo "ended by signal $((status - 128))"; fail=1;; esac
fi
if grep -a -q -E "ERROR: AddressSanitizer|runtime error:|panic:" .stdout .stderr; then
    echo "crash report:"; fail=1
fi
[ "$fail" = 0 ] || tail -c 4000 .stderr
exit $fail
