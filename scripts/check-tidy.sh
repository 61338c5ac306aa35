#!/usr/bin/env bash
# Runs clang-tidy 19 with the checks of the root .clang-tidy over the shipped
# sources (cmd/, the library folders, dyx_io/), as the Release build in build/ compiles
# them (its compile_commands.json). Fails on any finding. A file whose inputs
# (clang-tidy's version, the .clang-tidy files, its compile command and its
# preprocessed text) were found clean before is not checked again: see
# scripts/check-tidy.py for the cache under ${XDG_CACHE_HOME:-~/.cache}.
#
#   scripts/check-tidy.sh [build-dir]
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$source_dir/build}"

if [[ ! -f "$build_dir/compile_commands.json" ]]; then
  echo "$0: no $build_dir/compile_commands.json; configure the build first" >&2
  exit 2
fi

exec python3 "$source_dir/scripts/check-tidy.py" "$source_dir" "$build_dir" "${TIDY_JOBS:-2}"
