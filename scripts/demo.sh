#!/usr/bin/env bash
# A real failover and failback on this machine, against the local Storage Manager
# simulator over HTTPS:
#   1. builds the tool, the simulator and the helpers (Release, in build/);
#   2. makes a sample gateway in a temporary directory: a reverse proxy with two
#      upstreams and 300 accounts, every tenth of them already failed over;
#   3. starts the simulator with a throwaway test authority;
#   4. shows the plan of a failover of upstream 1 (norvane-ulvo-accounts plan), runs
#      the tool for it, waits until the simulator has set every account's state
#      (norvane-ulvo-accounts status --wait), then runs the tool for a list file
#      with --failback; all in a private mount namespace in which the sample
#      settings stand in for /etc/norvane and the test authority for the trusted
#      ones; run on a
#      terminal, the tool's standard error is that terminal, and it shows its
#      status line (account scan, batches) and which accounts it left out;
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
cmake --build build --target norvane-ulvo-accounts | tail -n 1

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
# Every batch takes 0.4 s to be accepted, as on a loaded service, so that on a
# terminal the tool's status line can be followed batch by batch.
cat > "$work/script.json" <<'JSON'
{"defaults": {
  "/api/infra_manager/v1/accounts:failover": {"status": 200, "body": {}, "delay_ms": 400},
  "/api/infra_manager/v1/accounts:fallback": {"status": 200, "body": {}, "delay_ms": 400}}}
JSON
build/bin/mock-storage-manager --tls-cert "$work/pki/server.pem" --tls-key "$work/pki/server-key.pem" \
  --port-file "$work/port" --log "$work/requests.jsonl" --user operator --password demo-password \
  --gateway-root "$work/gateway" --script "$work/script.json" \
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

run_accounts() {
  echo
  echo "\$ norvane-ulvo-accounts $*"
  set +e
  build/bin/sandbox-run --etc-norvane "$work/etc-norvane" -- \
    build/bin/norvane-ulvo-accounts "$@" > "$work/accounts.out"
  local status=$?
  set -e
  # The first lines and the summary; the whole list is in the file.
  if [ "$(wc -l < "$work/accounts.out")" -gt 8 ]; then
    head -n 4 "$work/accounts.out"; echo "   ..."; tail -n 2 "$work/accounts.out"
  else
    cat "$work/accounts.out"
  fi
  echo "(exit status $status)"
  return $status
}

run_accounts plan --failover --upstream-uuid "${upstreams[0]}" --batch-size 50
run_tool --failover --upstream-uuid "${upstreams[0]}" --batch-size 50
run_accounts status --upstream-uuid "${upstreams[0]}" --wait 30 --until failover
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
