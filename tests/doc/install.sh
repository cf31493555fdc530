#!/bin/bash
# make install puts the program, the manual pages and the editor and shell support under PREFIX.
set -u
build=$1
src=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarn-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "cmake --install failed"; exit 1; }
fail=0
expect=(bin/tarn bin/glob386 share/vim/vimfiles/syntax/tarn.vim share/vim/vimfiles/ftdetect/tarn.vim
        share/bash-completion/completions/tarn)
for page in "$src"/doc/*.1; do expect+=("share/man/man1/$(basename "$page")"); done
for f in "${expect[@]}"; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; fail=1; }
done
[ "$("$prefix/bin/tarn" -e 'print "ran\n"')" = ran ] || { echo "the installed tarn does not run"; fail=1; }
exit $fail
