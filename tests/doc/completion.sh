#!/bin/bash
# The bash completion offers the switches and, after them, script files.
set -u
source "$1" || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-comp.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" && touch sum.tn notes.txt && mkdir lib
fail=0
check() { # words... -- expected
    local words=() expected
    while [ "$1" != -- ]; do words+=("$1"); shift; done
    shift; expected=$*
    COMP_WORDS=("${words[@]}"); COMP_CWORD=$(( ${#words[@]} - 1 ))
    _tarn
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" != "$expected" ]; then
        echo "completing '${words[*]}': expected '$expected', got '$got'"; fail=1
    fi
}
check tarn -n -- -n
check tarn -v -- -v
check tarn --h -- --help
check tarn -I '' -- lib
check tarn -e '' -- ''
check tarn -w '' -- lib sum.tn
check tarn -w sum.tn '' -- lib notes.txt sum.tn
check tarn sum.tn -n -- ''
exit $fail
