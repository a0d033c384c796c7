#!/usr/bin/env bash
# Fails when a C or C++ source file of ours differs from what clang-format makes of it.
set -eu
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
files=$(git ls-files -co --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
            grep -v '^build' || true)
[ -n "$files" ] || exit 0
# A few clang-format processes at a time keep the check quick.
# shellcheck disable=SC2086
printf '%s\n' $files | xargs -P 4 -n 40 clang-format --dry-run -Werror
echo "format: $(wc -w <<<"$files") files clean"
