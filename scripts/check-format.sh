#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as the root
# .clang-format says; the generated table common/printable-ranges.inc and the
# fuzz seeds are left as they are. Prints each difference and fails on any.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

git ls-files -z -- '*.c' '*.cpp' '*.h' ':!:fuzz/corpus/' |
  xargs -0 clang-format --dry-run --Werror
