#!/usr/bin/env bash
# Builds the libFuzzer programs with clang in build-fuzz and runs each one for
# the given number of seconds (default 60) on its seed corpus.
#
#   scripts/fuzz.sh [seconds]
#
# New inputs go to build-fuzz/corpus/<name>; crashing inputs to
# build-fuzz/artifacts/<name>/. Exits 1 when any program found a failure.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$source_dir/build-fuzz"

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DULVO_BUILD_FUZZERS=ON -DULVO_BUILD_TESTS=OFF -DULVO_SANITIZE=ON -DULVO_WERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build_dir" --target fuzzers -j2

failed=()
for program in "$build_dir"/fuzz/fuzz_*; do
  [[ -x "$program" ]] || continue
  name="$(basename "$program")"
  seeds="$source_dir/fuzz/corpus/${name#fuzz_}"
  work="$build_dir/corpus/$name"
  artifacts="$build_dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [[ -f "$source_dir/fuzz/$name.dict" ]]; then
    options+=(-dict="$source_dir/fuzz/$name.dict")
  fi
  corpora=("$work")
  if [[ -d "$seeds" ]]; then
    corpora+=("$seeds")
  fi
  echo "== $name: ${seconds}s"
  if ! "$program" "${options[@]}" "${corpora[@]}"; then
    failed+=("$name")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "failures in: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
echo "no failures"
