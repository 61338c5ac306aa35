#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a Release build and a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, warnings as errors in both.
# Then gives each fuzz target a short run. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  echo "=== build $dir ($*)"
  cmake -S . -B "$dir" -G Ninja -DULVO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== test $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=Release -DULVO_SANITIZE=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DULVO_SANITIZE=ON

if [ -x scripts/fuzz.sh ] || [ -f scripts/fuzz.sh ]; then
  echo "=== fuzz smoke"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
fi
echo "=== all tests passed"
