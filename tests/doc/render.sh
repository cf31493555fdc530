#!/bin/bash
# A manual page renders with man and groff without any warning.
set -u
page=$1
out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "man failed on $page"; echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$page renders with warnings:"; echo "$out"; exit 1; }
