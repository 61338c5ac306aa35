#!/usr/bin/env bash
# Benchmarks of the tool against floor programs that do only the unavoidable
# work, run side by side (interleaved) in the test sandbox, warm page cache:
#
#   scan   upstream route over N accounts (two upstreams, every tenth account
#          failed over) until the first request leaves: the simulator answers
#          the first call 401, so the run ends right after the scan.
#          Floor: scan-floor (list once, sort, open/read/parse/close each .info).
#   list   list-file route over the same N names. Floor: list-floor.
#   https  a run with --batch-size 1 over K accounts against the simulator on
#          loopback (3 authentication calls + K operation calls). Floor:
#          https-floor, the same calls with a fresh libcurl handle, connection
#          and TLS handshake each, the CA store parsed once.
#   scan1m (with --million) the scan over 1,000,000 accounts.
#
# Reference rows (not targets): the floors with --library-calls (plus the status
# call and the shared lock that the settings library makes per file), and
# https-floor --ca-per-call (the CA bundle parsed for every call).
#
#   bench/run.sh [--runs N] [--accounts N] [--https-calls K] [--million]
#                [--build-dir DIR] [--keep]
#
# One warm-up round, then N rounds (default 5); the table shows medians. Needs
# root (the sandbox is a private mount namespace) and strace for the connection
# check (skipped without it).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

runs=5
accounts=100000
https_calls=100
million=0
keep=0
build="$repo/build-bench"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --accounts) accounts="$2"; shift 2 ;;
    --https-calls) https_calls="$2"; shift 2 ;;
    --million) million=1; shift ;;
    --build-dir) build="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (the tool runs in a private mount namespace)" >&2
  exit 1
fi

echo "== building (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target norvane-ulvo-failover mock-storage-manager sandbox-run \
  make-gateway make-test-pki bench-measure scan-floor list-floor https-floor tls-reuse-check |
  tail -n 1
bin="$build/bin"
tool="$bin/norvane-ulvo-failover"

work="$(mktemp -d /tmp/ulvo-bench.XXXXXX)"
sims=()
cleanup() {
  for pid in "${sims[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" -eq 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir -p "$work/res" "$work/out"

elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
echo "== gateways in $work (df: $(df -h --output=avail /tmp | tail -n 1 | tr -d ' ') free)"
start=$(date +%s.%N)
mapfile -t upstreams < <("$bin/make-gateway" "$work/g" --accounts "$accounts" --list-file)
echo "$accounts accounts in $(elapsed "$start") s"
if [ "$million" -eq 1 ]; then
  start=$(date +%s.%N)
  "$bin/make-gateway" "$work/g1m" --accounts 1000000 >/dev/null
  echo "1000000 accounts in $(elapsed "$start") s ($(du -sh "$work/g1m" | cut -f1))"
fi
uuid="${upstreams[0]}"
# K accounts valid for a failover (not every tenth): acc-0000001 and on.
awk -v k="$https_calls" '{ if (NR % 10 != 1 && n < k) { print; n++ } }' "$work/g/accounts.txt" \
  > "$work/https-accounts.txt"

"$bin/make-test-pki" "$work/pki"
# The trusted authorities in the sandbox: the system's own plus the test one, so
# that parsing the store costs what it costs on a real node.
cat /etc/ssl/certs/ca-certificates.crt "$work/pki/ca.pem" > "$work/pki/trusted.pem"
start_simulator() {  # name, extra options...
  local name="$1"
  shift
  "$bin/mock-storage-manager" --tls-cert "$work/pki/server.pem" --tls-key "$work/pki/server-key.pem" \
    --port-file "$work/$name.port" "$@" > "$work/$name.out" 2>&1 &
  sims+=("$!")
  for _ in $(seq 1 100); do
    [ -s "$work/$name.port" ] && return 0
    sleep 0.1
  done
  echo "run.sh: the simulator $name did not start" >&2
  exit 1
}
echo '{"defaults": {"/api/2/users/me": {"status": 401}}}' > "$work/refuse.json"
start_simulator refuse --script "$work/refuse.json"
start_simulator accept --client-id bench-client --client-secret bench-secret \
  --access-token bench-token --token-type bearer
refuse_url="https://localhost:$(cat "$work/refuse.port")"
accept_port="$(cat "$work/accept.port")"
accept_url="https://localhost:$accept_port"

# measure CASE EXPECTED_STATUS PROGRAM ARGS...: one timed run in the sandbox.
measure() {
  local name="$1" expected="$2"
  shift 2
  local status=0
  "$bin/bench-measure" "$work/res/$name" -- "$bin/sandbox-run" --etc-norvane "$work/g/etc-norvane" \
    --ca-bundle "$work/pki/trusted.pem" -- "$@" > "$work/out/$name" 2>&1 || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "run.sh: $name exited $status, not $expected:" >&2
    cat "$work/out/$name" >&2
    exit 1
  fi
}
measure_1m() {
  local name="$1" expected="$2"
  shift 2
  local status=0
  "$bin/bench-measure" "$work/res/$name" -- "$bin/sandbox-run" --etc-norvane "$work/g1m/etc-norvane" \
    --ca-bundle "$work/pki/trusted.pem" -- "$@" > "$work/out/$name" 2>&1 || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "run.sh: $name exited $status, not $expected:" >&2
    cat "$work/out/$name" >&2
    exit 1
  fi
}

files="$work/g/gateway/var/files"
round() {
  measure scan.tool 50 "$tool" -s "$refuse_url" -u operator -p secret --failover --upstream-uuid "$uuid"
  measure scan.floor 0 "$bin/scan-floor" "$files" "$uuid" --failover
  measure scan.floor+lib 0 "$bin/scan-floor" "$files" "$uuid" --failover --library-calls
  measure list.tool 50 "$tool" -s "$refuse_url" -u operator -p secret --failover --in "$work/g/accounts.txt"
  measure list.floor 0 "$bin/list-floor" "$files" "$work/g/accounts.txt" --failover
  measure list.floor+lib 0 "$bin/list-floor" "$files" "$work/g/accounts.txt" --failover --library-calls
  measure https.tool 0 "$tool" -s "$accept_url" -u operator -p secret --failover \
    --in "$work/https-accounts.txt" --batch-size 1
  measure https.floor 0 "$bin/https-floor" "$accept_url" operator secret bench-client bench-secret \
    "bearer bench-token" "$work/https-accounts.txt"
  measure https.floor-ca-per-call 0 "$bin/https-floor" "$accept_url" operator secret bench-client \
    bench-secret "bearer bench-token" "$work/https-accounts.txt" --ca-per-call
  if [ "$million" -eq 1 ]; then
    measure_1m scan1m.tool 50 "$tool" -s "$refuse_url" -u operator -p secret --failover --upstream-uuid "$uuid"
    measure_1m scan1m.floor 0 "$bin/scan-floor" "$work/g1m/gateway/var/files" "$uuid" --failover
  fi
}

echo "== warm-up round"
round
# The tool and the floors must have found the same accounts.
same_count() {  # label, tool count, floor output file
  local floor_count
  floor_count="$(cat "$3")"
  if [ "$2" != "$floor_count" ]; then
    echo "run.sh: $1: the tool found $2 accounts, the floor $floor_count" >&2
    exit 1
  fi
}
same_count scan "$(sed -n 's/^Found \([0-9]*\) accounts.*/\1/p' "$work/out/scan.tool")" "$work/out/scan.floor"
same_count list "$(sed -n 's/^Read \([0-9]*\) accounts.*/\1/p' "$work/out/list.tool")" "$work/out/list.floor"
rm -f "$work"/res/*

for i in $(seq 1 "$runs"); do
  echo "== round $i of $runs"
  round
done

calls=$((https_calls + 3))
# median FILE COLUMN
median() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "== medians of $runs runs ($(date -u +%Y-%m-%d), $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
printf '%-24s %10s %10s %10s %10s %12s\n' case wall_s user_s sys_s maxrss_MB per_item_us
per_item() {  # case -> items it handles
  case "$1" in
    scan*1m*) echo 1000000 ;;
    scan* | list*) echo "$accounts" ;;
    https*) echo "$calls" ;;
  esac
}
for f in "$work"/res/*; do
  name="$(basename "$f")"
  wall="$(median "$f" 1)"
  printf '%-24s %10.3f %10.3f %10.3f %10.1f %12.2f\n' "$name" "$wall" "$(median "$f" 2)" \
    "$(median "$f" 3)" "$(awk -v k="$(median "$f" 4)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v w="$wall" -v n="$(per_item "$name")" 'BEGIN { print w * 1e6 / n }')"
done

# Each ratio is the median of the rounds' own ratios, so that noise that hits
# one round hits both sides of its ratio. Wall time is what the operator waits
# for; CPU time (user + system) is less disturbed by other work on the machine.
round_ratio() {  # tool case, floor case, wall|cpu -> median of per-round ratios
  paste -d ' ' "$work/res/$1" "$work/res/$2" |
    awk -v what="$3" '{ print what == "wall" ? $1 / $6 : ($2 + $3) / ($7 + $8) }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
per_account_ratio() {  # 1M case, 100k case, wall|cpu
  awk -v what="$3" '{ print what == "wall" ? $1 : $2 + $3 }' "$work/res/$1" > "$work/big"
  awk -v what="$3" '{ print what == "wall" ? $1 : $2 + $3 }' "$work/res/$2" > "$work/small"
  awk -v a="$(median "$work/big" 1)" -v b="$(median "$work/small" 1)" -v n="$accounts" \
    'BEGIN { print (a / 1000000) / (b / n) }'
}
echo
echo "== ratios (median over the rounds)"
printf '%-50s %7s %7s %8s\n' measure wall cpu target
show() { printf '%-50s %7.2f %7.2f %8s\n' "$1" "$2" "$3" "$4"; }
pair() { show "$1" "$(round_ratio "$2" "$3" wall)" "$(round_ratio "$2" "$3" cpu)" "$4"; }
pair "scan: tool / scan-floor" scan.tool scan.floor "<= 1.25"
pair "scan: tool / scan-floor --library-calls (ref.)" scan.tool scan.floor+lib "-"
pair "scan: scan-floor --library-calls / scan-floor" scan.floor+lib scan.floor "-"
pair "list: tool / list-floor" list.tool list.floor "<= 1.25"
pair "list: tool / list-floor --library-calls (ref.)" list.tool list.floor+lib "-"
pair "https: tool / https-floor, per call" https.tool https.floor "<= 1.10"
pair "https: CA parsed per call / https-floor (ref.)" https.floor-ca-per-call https.floor "-"
if [ "$million" -eq 1 ]; then
  show "scan: tool per account, 1M / $accounts" "$(per_account_ratio scan1m.tool scan.tool wall)" \
    "$(per_account_ratio scan1m.tool scan.tool cpu)" "<= 1.20"
  show "scan: floor per account, 1M / $accounts (ref.)" \
    "$(per_account_ratio scan1m.floor scan.floor wall)" \
    "$(per_account_ratio scan1m.floor scan.floor cpu)" "-"
  printf '%-50s %15.1f %8s\n' "scan: tool peak memory at 1M, MB" \
    "$(awk -v k="$(median "$work/res/scan1m.tool" 4)" 'BEGIN { print k / 1024 }')" "-"
fi
printf '%-50s %15.1f %8s\n' "scan: tool peak memory at $accounts, MB" \
  "$(awk -v k="$(median "$work/res/scan.tool" 4)" 'BEGIN { print k / 1024 }')" "<= 24"

echo
echo "== connections of one https.tool run ($calls calls)"
if command -v strace >/dev/null; then
  strace -f -xx -s 65535 -e trace=connect,sendto,write -o "$work/https.strace" \
    "$bin/sandbox-run" --etc-norvane "$work/g/etc-norvane" --ca-bundle "$work/pki/trusted.pem" -- \
    "$tool" -s "$accept_url" -u operator -p secret --failover --in "$work/https-accounts.txt" \
    --batch-size 1 >/dev/null
  if "$bin/tls-reuse-check" "$work/https.strace" "$accept_port" "$calls"; then
    echo "one connection and one full TLS handshake per call; no session resumption offered"
  else
    echo "run.sh: a connection or a TLS session was reused" >&2
    exit 1
  fi
else
  echo "strace is not installed: check skipped"
fi
