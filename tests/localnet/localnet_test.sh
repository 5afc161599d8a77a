#!/usr/bin/env bash
# Usage: localnet_test.sh <tallowmar-agent> <contracts.json>
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/localnet-test-XXXXXX)
net_pid=""
cleanup() {
  local rc=$?
  [ -n "$net_pid" ] && kill -TERM "$net_pid" 2>/dev/null && for _ in $(seq 60); do kill -0 "$net_pid" 2>/dev/null || break; sleep 0.5; done
  # Whatever the script could not stop (it was killed itself, say) goes now.
  for pid in $(cat "$tmp/net/pids" 2>/dev/null); do
    grep -qa "$tmp\|anvil" "/proc/$pid/cmdline" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  done
  if ((rc != 0)); then
    echo "----- localnet.sh"; cat "$tmp/localnet.out" 2>/dev/null
    for l in "$tmp"/net/agent*/agent.log; do echo "----- $l"; tail -40 "$l"; done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The network's agents find each other over mDNS on a port of their own, not other tests' agents.
export TALLOWMAR_MDNS_PORT=$((20000 + RANDOM % 40000))
setsid bash "$root/scripts/localnet.sh" --dir "$tmp/net" --agent "$1" --contracts "$2" --free-ports >"$tmp/localnet.out" 2>&1 &
net_pid=$!
for _ in $(seq 120); do
  [ -f "$tmp/net/network.env" ] && break
  kill -0 "$net_pid" 2>/dev/null || fail "localnet.sh ended early"
  sleep 0.5
done
[ -f "$tmp/net/network.env" ] || fail "the network did not come up within 60 s"

# Every agent's node account may register wallets on the network's WalletFactory: registrars(address).
factory=$(sed -n 's/^LOCALNET_WALLET_FACTORY=//p' "$tmp/net/network.env")
rpc=$(sed -n 's/^LOCALNET_RPC_URL=//p' "$tmp/net/network.env")
for i in 1 2 3; do
  account=$(sed -n 's/.*Wallet: 0x\([0-9a-fA-F]\{40\}\).*/\1/p' "$tmp/net/agent$i/agent.log" | head -1 | tr 'A-F' 'a-f')
  [ -n "$account" ] || fail "agent $i logged no node account"
  query=$(printf '{"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"to":"%s","data":"0x89aeca76%064s"},"latest"]}' \
    "$factory" "$account" | sed 's/ /0/g')
  curl -sf -m 5 -H 'Content-Type: application/json' -d "$query" "$rpc" | grep -q '"result":"0x0*1"' ||
    fail "agent $i (0x$account) is not a registrar of the WalletFactory $factory"
done

message="localnet test $$"
out=$(bash "$root/scripts/demo.sh" --dir "$tmp/net" --wallet localnet-test --message "$message") || { echo "$out"; fail "demo.sh failed"; }
key=$(sed -n 's/^public key: 0x\([0-9a-f]\{64\}\)$/\1/p' <<<"$out")
sig=$(sed -n 's/^signature:  \([0-9a-f]\{128\}\)$/\1/p' <<<"$out")
[ -n "$key" ] && [ -n "$sig" ] || { echo "$out"; fail "no public key or signature in the demo's output"; }
verified=$(node -e 'const c=require("crypto");const k=c.createPublicKey({key:{kty:"OKP",crv:"Ed25519",x:Buffer.from(process.argv[1],"hex").toString("base64url")},format:"jwk"});
  console.log(c.verify(null,Buffer.from(process.argv[3]),k,Buffer.from(process.argv[2],"hex")))' "$key" "$sig" "$message")
[ "$verified" = true ] || fail "Node's Ed25519 refuses signature $sig for key $key"

# The docs' blocks marked runnable (a "<!-- runnable -->" line before the fence), each run from the
# repository root against this network: ".dev/localnet" in a block names this network's directory,
# and scripts/demo.sh is pointed at it.
blocks=0
for doc in "$root/README.md" "$root"/doc/*.md; do
  [ -f "$doc" ] || continue
  rm -rf "$tmp/blocks" && mkdir "$tmp/blocks"
  awk -v dir="$tmp/blocks" '/^<!-- runnable -->$/ { want = 1; next }
    want && /^```/ { if (inside) { close(file); inside = 0; want = 0 } else { inside = 1; file = sprintf("%s/%03d.sh", dir, ++n) } next }
    inside { print > file }' "$doc"
  for f in "$tmp"/blocks/*.sh; do
    [ -f "$f" ] || continue
    blocks=$((blocks + 1))
    block=$(cat "$f")
    block=${block//scripts\/demo.sh/scripts/demo.sh --dir .dev/localnet}
    block=${block//.dev\/localnet/$tmp/net}
    out=$(cd "$root" && bash -euo pipefail -c "$block" 2>&1) ||
      { echo "$out"; fail "runnable block $(basename "$f" .sh) of ${doc#"$root"/} failed:
$block"; }
  done
done
((blocks > 0)) || fail "no runnable blocks in README.md or doc/"
echo "ran $blocks runnable blocks of the docs"

kill -TERM "$net_pid"
for _ in $(seq 80); do kill -0 "$net_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$net_pid" 2>/dev/null && fail "localnet.sh did not stop within 40 s"
wait "$net_pid"; net_rc=$?
net_pid=""
((net_rc == 0)) || fail "localnet.sh exited with $net_rc"
for i in 1 2 3; do
  grep -q "Deactivated on-chain" "$tmp/net/agent$i/agent.log" || fail "agent $i did not deactivate on chain"
  grep -q "Goodbye!" "$tmp/net/agent$i/agent.log" || fail "agent $i did not shut down cleanly"
done
echo "PASS: signature $sig"
