#!/usr/bin/env bash
# Builds the libFuzzer programs with clang 19 in build-fuzz and runs each one for
# the given number of seconds (default 60) on its seed corpus, as many at once
# as there are processors (FUZZ_JOBS to change that).
#
#   scripts/fuzz.sh [seconds]
#
# Prints one line per program (executions, result); its whole output goes to
# build-fuzz/logs/<name>.log. New inputs go to build-fuzz/corpus/<name>;
# crashing inputs to build-fuzz/artifacts/<name>/. Exits 1 when any program
# found a failure.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$source_dir/build-fuzz"

# clang 19 is the first clang that compiles the <expected> of GCC 12's libstdc++.
CC=clang-19 CXX=clang++-19 cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DULVO_BUILD_FUZZERS=ON -DULVO_BUILD_TESTS=OFF -DULVO_SANITIZE=ON -DULVO_WERROR=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build_dir" --target fuzzers -j2

parallel="${FUZZ_JOBS:-$(nproc)}"
logs="$build_dir/logs"
mkdir -p "$logs"

# Runs one program; its output goes to its log, its exit status to <log>.status.
run_fuzzer() {
  local program="$1" name
  name="$(basename "$program")"
  local seeds="$source_dir/fuzz/corpus/${name#fuzz-}"
  local work="$build_dir/corpus/$name"
  local artifacts="$build_dir/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$artifacts/")
  if [[ -f "$source_dir/fuzz/$name.dict" ]]; then
    options+=(-dict="$source_dir/fuzz/$name.dict")
  fi
  local corpora=("$work")
  if [[ -d "$seeds" ]]; then
    corpora+=("$seeds")
  fi
  local status=0
  "$program" "${options[@]}" "${corpora[@]}" >"$logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$logs/$name.log.status"
}

programs=()
for program in "$build_dir"/fuzz/fuzz-*; do
  [[ -x "$program" ]] && programs+=("$program")
done
echo "running ${#programs[@]} fuzz targets for ${seconds}s each, $parallel at once (logs in $logs/)"
for program in "${programs[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n || true
  done
  run_fuzzer "$program" &
done
wait

failed=()
for program in "${programs[@]}"; do
  name="$(basename "$program")"
  log="$logs/$name.log"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  status="$(cat "$log.status")"
  if [[ "$status" == 0 ]]; then
    echo "$name: ${runs:-?} executions, no failure"
  else
    failed+=("$name")
    echo "$name: ${runs:-?} executions, FAILED (exit status $status; log $log)"
    tail -n 30 "$log" >&2
  fi
done

if ((${#failed[@]} > 0)); then
  echo "failures in: ${failed[*]} (inputs in $build_dir/artifacts/)" >&2
  exit 1
fi
echo "no failures"
