#!/usr/bin/env bash
# Builds the libFuzzer programs in the sanitizer tree build-asan (preset "asan":
# clang 19, the same libraries the sanitizer tests use) and runs each one for
# the given number of seconds (default 60) on its seed corpus, as many at once
# as there are processors (FUZZ_JOBS to change that).
#
#   scripts/fuzz.sh [seconds]
#
# Prints one line per program (executions, result); its whole output goes to
# build-asan/fuzz-runs/logs/<name>.log. New inputs go to
# build-asan/fuzz-runs/corpus/<name>; crashing inputs to
# build-asan/fuzz-runs/artifacts/<name>/. Exits 1 when any program found a
# failure.
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$source_dir/build-asan"
runs_dir="$build_dir/fuzz-runs"

(cd "$source_dir" && cmake --preset asan >/dev/null)
# clang's sanitizer runtime names file and line only through llvm-symbolizer.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
  export ASAN_SYMBOLIZER_PATH
fi
cmake --build "$build_dir" --target fuzzers -j "$(nproc)"

parallel="${FUZZ_JOBS:-$(nproc)}"
logs="$runs_dir/logs"
mkdir -p "$logs"

# Runs one program; its output goes to its log, its exit status to <log>.status.
run_fuzzer() {
  local program="$1" name
  name="$(basename "$program")"
  local seeds="$source_dir/fuzz/corpus/${name#fuzz-}"
  local work="$runs_dir/corpus/$name"
  local artifacts="$runs_dir/artifacts/$name"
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
  echo "failures in: ${failed[*]} (inputs in $runs_dir/artifacts/)" >&2
  exit 1
fi
echo "no failures"
