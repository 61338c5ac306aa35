#!/usr/bin/env bash
# A real failover and failback on this machine, against the local Storage Manager
# simulator over HTTPS:
#   1. builds the tool, the simulator and the helpers (Release, in build/);
#   2. makes a sample gateway in a temporary directory: a reverse proxy with two
#      upstreams and 300 accounts, every tenth of them already failed over;
#   3. starts the simulator with a throwaway test authority;
#   4. runs the tool for upstream 1 with --failover, then for a list file with
#      --failback, in a private mount namespace in which the sample settings stand
#      in for /etc/norvane and the test authority for the trusted ones;
#   5. shows what the simulator received, and removes everything it made.
# The machine's own /etc/norvane and trust store are never touched. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: needs root (it runs the tool in a private mount namespace)" >&2
  exit 1
fi

bash scripts/install-deps.sh
echo "== building"
# The same configuration of build/ as scripts/test.sh, so neither rebuilds the other's work.
cmake --preset release >/dev/null
cmake --build build --target norvane-ulvo-failover mock-storage-manager sandbox-run \
  make-gateway make-test-pki | tail -n 1

work="$(mktemp -d /tmp/ulvo-demo.XXXXXX)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== sample gateway in $work"
mapfile -t upstreams < <(build/bin/make-gateway "$work" --accounts 300 --failover-every 10)
echo "upstream 1: ${upstreams[0]}"
echo "upstream 2: ${upstreams[1]}"
# The failback list: every fifth account, of both upstreams; only those already
# failed over (every tenth) are valid for a failback.
for i in $(seq 0 5 299); do printf 'acc-%07d\n' "$i"; done > "$work/failback.txt"

build/bin/make-test-pki "$work/pki"
build/bin/mock-storage-manager --tls-cert "$work/pki/server.pem" --tls-key "$work/pki/server-key.pem" \
  --port-file "$work/port" --log "$work/requests.jsonl" --user operator --password demo-password \
  > "$work/simulator.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
uri="https://localhost:$(cat "$work/port")"
echo "simulator: $uri"

run_tool() {
  echo
  echo "\$ norvane-ulvo-failover -s $uri -u operator -p ******** $*"
  set +e
  build/bin/sandbox-run --etc-norvane "$work/etc-norvane" --ca-bundle "$work/pki/ca.pem" -- \
    build/bin/norvane-ulvo-failover -s "$uri" -u operator -p demo-password "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
  return $status
}

run_tool --failover --upstream-uuid "${upstreams[0]}" --batch-size 50
run_tool --failback --in "$work/failback.txt" --batch-size 25

echo
echo "== what the simulator received"
awk '{
  method = $0; sub(/^\{"method":"/, "", method); sub(/".*/, "", method)
  target = $0; sub(/.*"target":"/, "", target); sub(/".*/, "", target)
  line = method " " target
  if (target ~ /accounts:/) {
    names = $0; sub(/.*account_ids/, "", names)
    count = gsub(/\\",\\"/, "", names) + 1
    line = line "  (" count " accounts)"
  }
  print "  " line
}' "$work/requests.jsonl"
