#!/usr/bin/env bash
# Runs clang-tidy 19 with the checks of the root .clang-tidy over the shipped
# sources (cmd/, common/, dyx_io/), as the Release build in build/ compiles
# them (its compile_commands.json). Fails on any finding.
#
#   scripts/check-tidy.sh [build-dir]
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$source_dir/build}"

if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "$0: no $build_dir/compile_commands.json; configure the build first" >&2
  exit 2
fi

# The database holds GCC's command lines: clang-tidy ignores the warning
# options that only GCC knows (-Wno-restrict).
run-clang-tidy-19 -quiet -p "$build_dir" -j "${TIDY_JOBS:-2}" \
  -extra-arg=-Wno-unknown-warning-option \
  "^$source_dir/(cmd|common|dyx_io)/"
