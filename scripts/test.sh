#!/usr/bin/env bash
# Checks the formatting of the C and C++ sources, then builds and runs the
# whole test suite twice, warnings as errors in both: a Release build with GCC
# (preset "release" in build/, shared with scripts/demo.sh) and a clang 19
# build with AddressSanitizer and UndefinedBehaviorSanitizer (preset "asan" in
# build-asan/), which also builds the fuzz targets on the same libraries. Runs
# clang-tidy over the shipped sources as the Release build compiles them. Then
# gives each fuzz target a short run. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
phase_started=$SECONDS
# Each phase's time, with the load averages (1, 5, 15 min) at its end: on a
# shared machine the times mean little without them.
phase_done() {
  echo "=== $1: $((SECONDS - phase_started)) s (load $(cut -d ' ' -f 1-3 /proc/loadavg))"
  phase_started=$SECONDS
}

run_suite() {
  local preset="$1" dir="$2"
  echo "=== build $dir (preset $preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build "$dir" -j "$jobs"
  phase_done "build $dir"
  echo "=== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
  phase_done "test $dir"
}

echo "=== format"
bash scripts/check-format.sh
phase_done "format"

run_suite release build
echo "=== clang-tidy"
TIDY_JOBS="$jobs" bash scripts/check-tidy.sh build
phase_done "clang-tidy"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan build-asan

# The fuzz targets were built with the sanitizer tree.
echo "=== fuzz smoke"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
phase_done "fuzz smoke"
echo "=== all tests passed"
