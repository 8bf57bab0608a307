#!/bin/sh
# libkvflash exports the C interface and nothing else: every symbol that
# the shared library defines for others is a kvflash_* one, and the
# interface's calls are among them. Usage: exports_test.sh LIBRARY
# Skipped (77) where nm is missing, except in CI, where that is a failure.
lib=$1
if ! command -v nm >/dev/null 2>&1; then
    if [ -n "$CI" ]; then
        echo "nm is missing" >&2
        exit 1
    fi
    echo "nm is not installed: the library's exports cannot be listed"
    exit 77
fi
symbols=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }') || exit 1
for wanted in kvflash_new kvflash_run kvflash_plan_check kvflash_limit; do
    if ! printf '%s\n' "$symbols" | grep -qx "$wanted"; then
        echo "$lib does not export $wanted" >&2
        exit 1
    fi
done
others=$(printf '%s\n' "$symbols" | grep -v '^kvflash_')
if [ -n "$others" ]; then
    echo "$lib exports more than kvflash_*:" >&2
    printf '%s\n' "$others" | head -20 >&2
    exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all kvflash_*"
