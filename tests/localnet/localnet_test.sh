#!/usr/bin/env bash
# Usage: localnet_test.sh <tallowmar-agent> <contracts.json>
#
# Two local networks at once on free ports, as two developers on one machine would start them: one
# of four agents, one of the default three. Each forms its committee and signs; neither lists the
# other's agents as peers (each network discovers locally on a port of its own). A second start on
# the three's directory is refused without touching it; one of the three is killed and the other
# two still sign. Then the docs'
# runnable blocks run against the four, among them a reshare onto agent 4 and the recovery of a
# stopped agent's share onto it, each with the owner's proofs.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
agent=$1 contracts=$2
tmp=$(mktemp -d /tmp/localnet-test-XXXXXX)
nets=(four three)
declare -A net_pid=() net_agents=([four]=4 [three]=3)
cleanup() {
  local rc=$? name pid
  for name in "${nets[@]}"; do
    pid=${net_pid[$name]:-}
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  done
  for name in "${nets[@]}"; do
    pid=${net_pid[$name]:-}
    [ -n "$pid" ] && for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    # Whatever the script could not stop (it was killed itself, say) goes now.
    for pid in $(cat "$tmp/$name/pids" 2>/dev/null); do
      grep -qa "$tmp\|anvil" "/proc/$pid/cmdline" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    done
  done
  if ((rc != 0)); then
    for name in "${nets[@]}"; do
      echo "----- localnet.sh ($name)"; cat "$tmp/$name.out" 2>/dev/null
      for l in "$tmp/$name"/agent*/agent.log; do echo "----- $l"; tail -40 "$l"; done
    done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
env_value() { sed -n "s/^$2=//p" "$tmp/$1/network.env"; }

# Neither network is told a discovery port: each picks its own.
unset TALLOWMAR_MDNS_PORT
for name in "${nets[@]}"; do
  args=(--dir "$tmp/$name" --agent "$agent" --contracts "$contracts" --free-ports)
  ((net_agents[$name] == 3)) || args+=(--agents "${net_agents[$name]}")
  setsid bash "$root/scripts/localnet.sh" "${args[@]}" >"$tmp/$name.out" 2>&1 &
  net_pid[$name]=$!
done
for name in "${nets[@]}"; do
  for _ in $(seq 240); do
    [ -f "$tmp/$name/network.env" ] && break
    kill -0 "${net_pid[$name]}" 2>/dev/null || fail "localnet.sh ($name) ended early"
    sleep 0.5
  done
  [ -f "$tmp/$name/network.env" ] || fail "the network '$name' did not come up within 120 s"
  [ "$(env_value "$name" LOCALNET_AGENTS)" = "${net_agents[$name]}" ] || fail "the network '$name' lists the wrong agents"
done
[ "$(env_value four LOCALNET_MDNS_PORT)" != "$(env_value three LOCALNET_MDNS_PORT)" ] ||
  fail "both networks discover on UDP port $(env_value four LOCALNET_MDNS_PORT)"

# Every agent's node account may register wallets on its network's WalletFactory: registrars(address).
for name in "${nets[@]}"; do
  factory=$(env_value "$name" LOCALNET_WALLET_FACTORY)
  rpc=$(env_value "$name" LOCALNET_RPC_URL)
  for ((i = 1; i <= net_agents[$name]; i++)); do
    account=$(sed -n 's/.*Wallet: 0x\([0-9a-fA-F]\{40\}\).*/\1/p' "$tmp/$name/agent$i/agent.log" | head -1 | tr 'A-F' 'a-f')
    [ -n "$account" ] || fail "agent $i of '$name' logged no node account"
    query=$(printf '{"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"to":"%s","data":"0x89aeca76%064s"},"latest"]}' \
      "$factory" "$account" | sed 's/ /0/g')
    curl -sf -m 5 -H 'Content-Type: application/json' -d "$query" "$rpc" | grep -q '"result":"0x0*1"' ||
      fail "agent $i of '$name' (0x$account) is not a registrar of the WalletFactory $factory"
  done
done

# Each network makes a wallet and signs with it; Node's Ed25519 checks the signature.
for name in "${nets[@]}"; do
  message="localnet test $$ $name"
  out=$(bash "$root/scripts/demo.sh" --dir "$tmp/$name" --wallet "localnet-test-$name" --message "$message") ||
    { echo "$out"; fail "demo.sh failed on '$name'"; }
  key=$(sed -n 's/^public key: 0x\([0-9a-f]\{64\}\)$/\1/p' <<<"$out")
  sig=$(sed -n 's/^signature:  \([0-9a-f]\{128\}\)$/\1/p' <<<"$out")
  [ -n "$key" ] && [ -n "$sig" ] || { echo "$out"; fail "no public key or signature in the demo's output on '$name'"; }
  verified=$(node -e 'const c=require("crypto");const k=c.createPublicKey({key:{kty:"OKP",crv:"Ed25519",x:Buffer.from(process.argv[1],"hex").toString("base64url")},format:"jwk"});
    console.log(c.verify(null,Buffer.from(process.argv[3]),k,Buffer.from(process.argv[2],"hex")))' "$key" "$sig" "$message")
  [ "$verified" = true ] || fail "Node's Ed25519 refuses signature $sig for key $key on '$name'"
done

# No agent is connected to one of the other network. The networks start side by side, so every
# agent but the first of each asked for its neighbours while the other network's agents were up.
for name in "${nets[@]}"; do
  strangers=$(node -e '
    const env = Object.fromEntries(require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n")
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
    const own = new Set(Object.keys(env).filter((k) => k.startsWith("LOCALNET_PEER_")).map((k) => env[k]));
    (async () => {
      for (let i = 1; env["LOCALNET_API_" + i]; i++) {
        const peers = await (await fetch(env["LOCALNET_API_" + i] + "/peers")).json();
        for (const p of peers.connected_peers) if (!own.has(p)) console.log(`agent ${i}: ${p}`);
      }
    })().catch((e) => { console.log(`/peers failed: ${e}`); });
  ' "$tmp/$name/network.env")
  [ -z "$strangers" ] || fail "agents of '$name' are connected to agents of another network: $strangers"
done

# A second start on a running network's directory is refused and changes none of its files: the
# script's own files stay as they are, and every log keeps all it had.
files_of() {  # dir: a checksum of each file the script writes, and of each log's first `sizes` bytes
  local f
  find "$1" -maxdepth 2 -type f ! -name '*.log' -print0 | sort -z | xargs -0 sha256sum
  for f in "$1"/*/*.log; do printf '%s %s\n' "$(head -c "$(stat -c %s "$f")" "$f" | sha256sum)" "$f"; done
}
before=$(files_of "$tmp/three")
sizes=$(for f in "$tmp"/three/*/*.log; do printf '%s %s\n' "$f" "$(stat -c %s "$f")"; done)
refused=$(bash "$root/scripts/localnet.sh" --dir "$tmp/three" --agent "$agent" --contracts "$contracts" --free-ports --fresh 2>&1)
refused_rc=$?
((refused_rc == 1)) || fail "a second start on a running directory ended with $refused_rc: $refused"
running=$(cat "$tmp/three/localnet.pid")
kill -0 "$running" 2>/dev/null || fail "localnet.pid of 'three' names no running process"
[[ "$refused" == *"a network is running in $tmp/three (pid $running): stop it, or give --dir"* ]] ||
  fail "a second start on a running directory said: $refused"
while read -r f size; do
  [ "$(stat -c %s "$f")" -ge "$size" ] || fail "$f shrank after the refused start"
done <<<"$sizes"
after=$(while read -r f size; do printf '%s %s\n' "$(head -c "$size" "$f" | sha256sum)" "$f"; done <<<"$sizes")
[ "$(find "$tmp/three" -maxdepth 2 -type f ! -name '*.log' -print0 | sort -z | xargs -0 sha256sum)" = \
  "$(grep -v '\.log$' <<<"$before")" ] || fail "the refused start changed the running network's files"
[ "$after" = "$(grep '\.log$' <<<"$before")" ] || fail "the refused start changed a log"
kill -0 "${net_pid[three]}" 2>/dev/null || fail "the refused start stopped the running network"

# SIGKILL of one agent: the script says so and keeps the other two and the chain running, and they
# sign with the wallet the three made (2 of 3), as scripts/demo.sh asks.
killed=$(cat "$tmp/three/agent3/data/agent.pid")
[ -n "$killed" ] || fail "agent 3 of 'three' has no PID file"
kill -KILL "$killed"
for _ in $(seq 60); do grep -q "agent 3 exited unexpectedly" "$tmp/three.out" && break; sleep 0.5; done
grep -q "agent 3 exited unexpectedly (see $tmp/three/agent3/agent.log); the other agents keep running" "$tmp/three.out" ||
  fail "localnet.sh did not report the killed agent"
sleep 2
kill -0 "${net_pid[three]}" 2>/dev/null || fail "the network ended when one agent was killed"
api2=$(env_value three LOCALNET_API_2)
message_hex=0x$(printf 'after a kill %s' "$$" | od -An -v -tx1 | tr -d ' \n')
answer=$(curl -sS -m 10 -X POST -H 'Content-Type: application/json' \
  -d "{\"wallet_id\":\"localnet-test-three\",\"message\":\"$message_hex\"}" "$api2/sign")
request_id=$(sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p' <<<"$answer")
[ -n "$request_id" ] || fail "agent 2 did not take a signing request after agent 3 was killed: $answer"
signed=""
for _ in $(seq 120); do
  answer=$(curl -sS -m 5 "$api2/sign/$request_id")
  case "$answer" in
    *'"status":"complete"'*) signed=1; break ;;
    *'"status":"failed"'*) fail "signing failed after agent 3 was killed: $answer" ;;
  esac
  sleep 0.5
done
[ -n "$signed" ] || fail "no signature from agents 1 and 2 within 60 s of agent 3's kill: $answer"
for i in 1 2; do
  [ -n "$(curl -sf -m 5 "$(env_value three "LOCALNET_API_$i")/health")" ] || fail "agent $i of 'three' stopped answering"
done

# The docs' blocks marked runnable (a "<!-- runnable -->" line before the fence), run against the
# four-agent network as a reader would: the blocks of one document in order, in one shell started at
# the repository root (a walkthrough's later blocks use what its first one set). ".dev/localnet" in a
# block names the network's directory, and scripts/demo.sh is pointed at it.
blocks=0
for doc in "$root/README.md" "$root"/doc/*.md; do
  [ -f "$doc" ] || continue
  rm -rf "$tmp/blocks" && mkdir "$tmp/blocks"
  awk -v dir="$tmp/blocks" '/^<!-- runnable -->$/ { want = 1; next }
    want && /^```/ { if (inside) { close(file); inside = 0; want = 0 } else { inside = 1; file = sprintf("%s/%03d.sh", dir, ++n) } next }
    inside { print > file }' "$doc"
  script="$tmp/blocks/all.sh"
  : >"$script"
  for f in "$tmp"/blocks/[0-9]*.sh; do
    [ -f "$f" ] || continue
    blocks=$((blocks + 1))
    block=$(cat "$f")
    block=${block//scripts\/demo.sh/scripts/demo.sh --dir .dev/localnet}
    block=${block//.dev\/localnet/$tmp/four}
    printf '%s\n' "$block" >"$f"
    printf 'echo "@@ runnable block %s"\n%s\n' "$(basename "$f" .sh)" "$block" >>"$script"
  done
  [ -s "$script" ] || continue
  out=$(cd "$root" && bash -euo pipefail "$script" 2>&1) || {
    echo "$out"
    failed=$(sed -n 's/^@@ runnable block \([0-9]*\)$/\1/p' <<<"$out" | tail -1)
    fail "runnable block $failed of ${doc#"$root"/} failed:
$(cat "$tmp/blocks/$failed.sh" 2>/dev/null)"
  }
done
((blocks > 0)) || fail "no runnable blocks in README.md or doc/"
echo "ran $blocks runnable blocks of the docs"

# Among them doc/operations.md's walkthrough: an owned wallet moved from agents 1-3 to 1, 2 and 4 by
# reshare, and another recovered onto agent 4 from agent 3, stopped. Agent 4 holds both at epoch 1.
moved=$(curl -sf -m 5 "$(env_value four LOCALNET_API_4)/wallets" | node -e '
  let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => {
    for (const w of JSON.parse(t).wallets) if (w.epoch === 1) console.log(w.wallet_id.replace(/-.*/, ""));
  })' | sort -u | paste -sd, -)
[[ ",$moved," == *,moved,* && ",$moved," == *,recovered,* ]] || fail "agent 4 holds at epoch 1 the wallets of [$moved], not a reshared and a recovered one"
grep -q "Goodbye!" "$tmp/four/agent3/agent.log" || fail "agent 3 of 'four' was not stopped for the recovery"

for name in "${nets[@]}"; do kill -TERM "${net_pid[$name]}"; done
for name in "${nets[@]}"; do
  for _ in $(seq 80); do kill -0 "${net_pid[$name]}" 2>/dev/null || break; sleep 0.5; done
  kill -0 "${net_pid[$name]}" 2>/dev/null && fail "localnet.sh ($name) did not stop within 40 s"
  wait "${net_pid[$name]}"; net_rc=$?
  net_pid[$name]=""
  ((net_rc == 0)) || fail "localnet.sh ($name) exited with $net_rc"
  for ((i = 1; i <= net_agents[$name]; i++)); do
    # Agent 3 of 'three' was killed above: nothing of it is left to stop.
    [ "$name/$i" = three/3 ] && continue
    grep -q "Deactivated on-chain" "$tmp/$name/agent$i/agent.log" || fail "agent $i of '$name' did not deactivate on chain"
    grep -q "Goodbye!" "$tmp/$name/agent$i/agent.log" || fail "agent $i of '$name' did not shut down cleanly"
  done
done
echo "PASS: two networks of 4 and 3 agents, each signed on its own"
