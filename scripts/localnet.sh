#!/usr/bin/env bash
# A local Tallowmar network on this machine: anvil (chain id 800800) with the test contracts
# deployed, and three agents (or up to eight) that find each other through the on-chain
# AgentRegistry and form a committee. Each agent has its own HOME and data directory under the
# state directory, its own P2P and API ports, a loopback external address it registers on chain
# (127.0.0.2, 127.0.0.3, ...) and one of anvil's funded development accounts as its node wallet.
# The agents discover each other locally (mDNS) on a UDP port of the network's own, so two
# networks on one machine, or other agents on it, never meet: TALLOWMAR_MDNS_PORT when it is set,
# else a free port picked at start.
#
# It runs until Ctrl+C (or SIGTERM): the agents get SIGINT and take themselves off the registry,
# then anvil stops. An agent that stops or dies on its own leaves the others running (the script
# says which one, and where its log is). When the network is up, <dir>/network.env lists the
# endpoints (scripts/demo.sh reads it).
#
# One network per state directory: a second start on a directory whose network runs is refused
# before it changes anything. Logs are never deleted; each start appends to them.
#
# Usage: scripts/localnet.sh [--agents N] [--dir DIR] [--agent BIN] [--contracts JSON] [--free-ports] [--fresh]
#   --agents N        how many agents, 1 to 8 (default 3): with four, one can stand in for a member
#                     in a reshare or a recovery
#   --dir DIR         state directory (default .dev/localnet in the repository)
#   --agent BIN       the tallowmar-agent binary (default build/src/main/tallowmar-agent)
#   --contracts JSON  compiled test contracts (default: the build's, else compiled with solc-js)
#   --free-ports      take free ports instead of the defaults (anvil 8545, API 8081..., P2P 9001...)
#   --fresh           delete the state directory first (the agents' keys and wallets with it)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/.dev/localnet"
agent_bin="$root/build/src/main/tallowmar-agent"
contracts=""
n_agents=3
free_ports=0
fresh=0
while (($#)); do
  case "$1" in
    --agents) n_agents=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --agent) agent_bin=$2; shift 2 ;;
    --contracts) contracts=$2; shift 2 ;;
    --free-ports) free_ports=1; shift ;;
    --fresh) fresh=1; shift ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "localnet: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

case "$n_agents" in [1-8]) ;; *) echo "localnet: --agents takes 1 to 8, not '$n_agents'" >&2; exit 2 ;; esac
readonly n_agents

anvil_bin="$root/tests/chain/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil"
# anvil's development accounts 1..8 (public keys of every anvil, funded with 10,000 ether); account 0
# deploys the contracts.
agent_keys=(59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d
            5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a
            7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6
            47e179ec197488593b187f80a00eb0da91f1b9d0b13f8733639f19c30a34926a
            8b3a350cf5c34c9194ca85829a2df0ec3153be0318b5e2d3348e872092edffba
            92db14e403b83dfe3df233f83dfa3a0d7096f21ca9b0d6d6b8d88b2b4ec1564e
            4bbbf85ce3377467afe5d46f804f221813b2bb87f24d81f60f1fcdbf7cbf4356
            dbda1821b80551c9d65939329250298aa3472ba22feea921c0cf5d620ea67b97)
# Their addresses: the WalletFactory lets exactly the running agents' register wallets.
agent_addresses=(0x70997970C51812dc3A010C7d01b50e0d17dc79C8
                 0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC
                 0x90F79bf6EB2c4f870365E785982E1f101E93b906
                 0x15d34AAf54267DB7D7c367839AAf71A00a2C6A65
                 0x9965507D1a55bcC2695C58ba16FB37d819B0A4dc
                 0x976EA74026E726554dB657fA54763abd0C3a0aa9
                 0x14dC79964da2C08b23698B3D3cc7Ca32193d9955
                 0x23618e81E3f5cdF7f54C3d65f7FBc0aBf5B21E8f)

say() { printf 'localnet: %s\n' "$*"; }
die() { printf 'localnet: %s\n' "$*" >&2; exit 1; }

command -v flock >/dev/null || die "flock (util-linux) is required"
# The directory's lock, held on descriptor 9 for as long as this script runs (the children are
# started without it, so it goes with the script). Taken before anything in the directory changes:
# a second start must not delete the running network's network.env, pids or logs.
mkdir -p -m 700 "$dir" || die "cannot create $dir"
dir=$(cd "$dir" && pwd)
exec 9>>"$dir/localnet.lock" || die "cannot open $dir/localnet.lock"
if ! flock -n 9; then
  running=$(cat "$dir/localnet.pid" 2>/dev/null)
  die "a network is running in $dir (pid ${running:-unknown}): stop it, or give --dir"
fi
[ -x "$agent_bin" ] || die "agent binary not found at $agent_bin (run 'make build', or pass --agent)"
[ -x "$anvil_bin" ] || die "anvil not found at $anvil_bin (run scripts/deps.sh)"
command -v node >/dev/null || die "node is required (run scripts/deps.sh)"
command -v curl >/dev/null || die "curl is required (run scripts/deps.sh)"
command -v setsid >/dev/null || die "setsid (util-linux) is required"

# --fresh empties the directory but for the lock held on it.
((fresh)) && find "$dir" -mindepth 1 -maxdepth 1 ! -name localnet.lock -exec rm -rf -- {} +
rm -f "$dir/network.env" "$dir/pids"
echo $$ >"$dir/localnet.pid"

# Sets `picked` to a TCP port (a UDP port with "udp" as second argument) that can be bound on every
# address now: `want` when it is free (0: any), else any free one, never one picked before.
taken=" "
pick_port() {
  local want=$1 proto=${2:-tcp} port
  picked=""
  for _ in 1 2 3 4 5; do
    port=$(node -e '
      const net = require("net"), dgram = require("dgram");
      const open = (port, ok, taken) => {
        if (process.argv[2] === "udp") {
          const s = dgram.createSocket("udp4");
          s.once("error", taken);
          s.bind(port, "0.0.0.0", () => { ok(s.address().port); s.close(); });
        } else {
          const s = net.createServer();
          s.once("error", taken);
          s.listen(port, "0.0.0.0", () => { ok(s.address().port); s.close(); });
        }
      };
      const any = () => open(0, (p) => console.log(p), () => process.exit(1));
      const want = Number(process.argv[1]);
      if (!want) any();
      else open(want, (p) => console.log(p), any);
    ' "$want" "$proto") || return 1
    case "$taken" in *" $port "*) want=0; continue ;; esac
    taken+="$port "
    picked=$port
    return 0
  done
  return 1
}

# ---- processes and their shutdown -------------------------------------------------------------
anvil_pid=""
agent_pids=()
stopping=0

alive() {  # a running process (not a zombie awaiting its reap)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

wait_gone() {  # pid seconds: true when it ended within the time
  local pid=$1 tenths=$(($2 * 10))
  while alive "$pid" && ((tenths-- > 0)); do sleep 0.1; done
  ! alive "$pid"
}

stop_all() {
  ((stopping)) && return
  stopping=1
  trap '' INT TERM
  local i pid
  if ((${#agent_pids[@]})); then
    say "stopping the agents (SIGINT: each takes itself off the registry)..."
    for pid in "${agent_pids[@]}"; do alive "$pid" && kill -INT "$pid" 2>/dev/null; done
    # An agent still starting has no handler yet (SIGINT is ignored until then): ask again.
    for _ in 1 2 3; do wait_gone "${agent_pids[-1]}" 3 || for pid in "${agent_pids[@]}"; do alive "$pid" && kill -INT "$pid" 2>/dev/null; done; done
    for i in "${!agent_pids[@]}"; do
      pid=${agent_pids[$i]}
      if ! wait_gone "$pid" 30; then
        say "agent $((i + 1)) did not stop within 30 s; killing it"
        kill -KILL "$pid" 2>/dev/null
      fi
      wait "$pid" 2>/dev/null
      if this_run_log "$i" | grep -q "Deactivated on-chain"; then
        say "agent $((i + 1)) stopped (deactivated on chain)"
      else
        say "agent $((i + 1)) stopped"
      fi
    done
  fi
  if [ -n "$anvil_pid" ]; then
    kill -TERM "$anvil_pid" 2>/dev/null
    wait_gone "$anvil_pid" 10 || kill -KILL "$anvil_pid" 2>/dev/null
    wait "$anvil_pid" 2>/dev/null
    say "anvil stopped"
  fi
  rm -f "$dir/network.env" "$dir/pids" "$dir/localnet.pid"
}

on_signal() {
  echo
  stop_all
  exit 0
}
trap on_signal INT TERM
trap stop_all EXIT

# Every child runs in its own session, so a Ctrl+C in the terminal reaches only this script, which
# then stops the agents before the chain they deactivate on. Its output is appended to the log,
# after a line that marks this start.
start_daemon() {  # log-file command...: sets started_pid
  local log=$1
  shift
  printf -- '---- localnet: started %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$log"
  setsid "$@" >>"$log" 2>&1 </dev/null 9>&- &
  started_pid=$!
  echo "$started_pid" >>"$dir/pids"
}

# What agent i (from 0) wrote since its latest start: earlier runs' lines stay in the log above.
log_from=()
this_run_log() { tail -c +$((${log_from[$1]:-0} + 1)) "$dir/agent$(($1 + 1))/agent.log" 2>/dev/null; }

# ---- anvil and the contracts ------------------------------------------------------------------
if ((free_ports)); then pick_port 0; else pick_port 8545; fi
[ -n "$picked" ] || die "no free port for anvil"
rpc_url="http://127.0.0.1:$picked"
mkdir -p "$dir/anvil"
# anvil keeps its cache under $HOME/.foundry.
start_daemon "$dir/anvil/anvil.log" env HOME="$dir/anvil" "$anvil_bin" --host 127.0.0.1 --port "$picked" \
  --chain-id 800800 --accounts $((n_agents + 1))
anvil_pid=$started_pid
say "anvil starting on $rpc_url"
chain_id_query='{"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]}'
for _ in $(seq 300); do
  alive "$anvil_pid" || die "anvil exited: $(tail -5 "$dir/anvil/anvil.log")"
  curl -sf -m 2 -H 'Content-Type: application/json' -d "$chain_id_query" "$rpc_url" >/dev/null && break
  sleep 0.1
done
curl -sf -m 2 -H 'Content-Type: application/json' -d "$chain_id_query" "$rpc_url" >/dev/null || die "anvil did not answer"

if [ -z "$contracts" ]; then
  for c in "$(dirname "$(dirname "$(dirname "$agent_bin")")")/tests/chain/contracts.json" "$root/build/tests/chain/contracts.json"; do
    [ -f "$c" ] && { contracts=$c; break; }
  done
fi
if [ -z "$contracts" ]; then
  say "compiling the test contracts with solc-js"
  contracts="$dir/contracts.json"
  node "$root/tests/chain/compile.mjs" "$root/tests/chain/contracts" "$contracts" || die "contract compilation failed"
fi
deployed=$(node "$root/scripts/localnet-deploy.mjs" "$rpc_url" "$contracts" "${agent_addresses[@]:0:n_agents}") ||
  die "contract deployment failed"
registry=$(sed -n 's/^AGENT_REGISTRY=//p' <<<"$deployed")
factory=$(sed -n 's/^WALLET_FACTORY=//p' <<<"$deployed")
fee_collector=$(sed -n 's/^FEE_COLLECTOR=//p' <<<"$deployed")
programs=$(sed -n 's/^PROGRAM_REGISTRY=//p' <<<"$deployed") programs_block=$(sed -n 's/^PROGRAM_REGISTRY_BLOCK=//p' <<<"$deployed")
say "contracts deployed: AgentRegistry $registry, WalletFactory $factory, FeeCollector $fee_collector"
say "the $n_agents agents' accounts may register wallets on the WalletFactory"

# ---- the agents -------------------------------------------------------------------------------
p2p_ports=() api_ports=() peer_ids=() ips=()
for ((i = 0; i < n_agents; i++)); do
  if ((free_ports)); then pick_port 0; else pick_port $((9001 + i)); fi
  [ -n "$picked" ] || die "no free P2P port for agent $((i + 1))"
  p2p_ports+=("$picked")
  if ((free_ports)); then pick_port 0; else pick_port $((8081 + i)); fi
  [ -n "$picked" ] || die "no free API port for agent $((i + 1))"
  api_ports+=("$picked") ips+=("127.0.0.$((i + 2))")
done
# Local discovery on a port of this network's own (never one of the agents' QUIC ports).
mdns_port=${TALLOWMAR_MDNS_PORT:-}
if [ -z "$mdns_port" ]; then
  pick_port 0 udp
  [ -n "$picked" ] || die "no free UDP port for local discovery"
  mdns_port=$picked
fi
say "the agents discover each other locally on UDP port $mdns_port (mDNS)"

for ((i = 0; i < n_agents; i++)); do
  a="$dir/agent$((i + 1))"
  mkdir -p -m 700 "$a" "$a/home" "$a/home/.tallowmar" "$a/data"
  [ -f "$a/data/keystore.password" ] || (umask 077 && head -c 24 /dev/urandom | base64 >"$a/data/keystore.password")
  # A free port picked here can be taken by another program (another local network started at the
  # same time) before the agent binds it: with --free-ports such an agent is started again on new ports.
  for attempt in 1 2 3 4 5; do
    log_from[i]=$(stat -c %s "$a/agent.log" 2>/dev/null || echo 0)
    # Started one after another: each finds the earlier ones in the registry, dials them, then
    # registers itself. The update check is pointed at a closed port so the network stays local.
    start_daemon "$a/agent.log" env HOME="$a/home" TALLOWMAR_WALLET_KEY="${agent_keys[$i]}" \
      TALLOWMAR_UPDATE_URL=http://127.0.0.1:1/latest TALLOWMAR_MDNS_PORT="$mdns_port" NO_COLOR=1 \
      "$agent_bin" --daemon --network testnet --log-level info --data-dir "$a/data" \
      --socket "$a/home/.tallowmar/agent.sock" --rpc-url "$rpc_url" --registry "$registry" \
      --wallet-factory "$factory" --fee-collector "$fee_collector" --external-ip "${ips[$i]}" \
      --program-registry "$programs" --program-registry-from-block "$programs_block" \
      -p "${p2p_ports[$i]}" -a "${api_ports[$i]}"
    say "agent $((i + 1)) starting (P2P ${ips[$i]}:${p2p_ports[$i]}, API 127.0.0.1:${api_ports[$i]}, log $a/agent.log)"
    exited=0
    for _ in $(seq 900); do
      alive "$started_pid" || { exited=1; break; }
      this_run_log "$i" | grep -q "Press Ctrl+C" && break
      sleep 0.1
    done
    ((exited)) || break
    if ((free_ports && attempt < 5)) && this_run_log "$i" | grep -qi "in use"; then
      say "agent $((i + 1)): a port was taken meanwhile; picking others"
      pick_port 0 && p2p_ports[i]=$picked || die "no free P2P port for agent $((i + 1))"
      pick_port 0 && api_ports[i]=$picked || die "no free API port for agent $((i + 1))"
      continue
    fi
    die "agent $((i + 1)) exited: $(this_run_log "$i" | tail -20)"
  done
  agent_pids+=("$started_pid")
  this_run_log "$i" | grep -q "Press Ctrl+C" || die "agent $((i + 1)) did not come up within 90 s (see $a/agent.log)"
  peer_ids+=("$(this_run_log "$i" | sed -n 's/.*Agent peer ID: \([1-9A-HJ-NP-Za-km-z]*\).*/\1/p' | head -1)")
  if this_run_log "$i" | grep -q "Registration confirmed on-chain\|Already registered"; then
    say "agent $((i + 1)) is up and registered on chain: ${peer_ids[$i]}"
  else
    say "agent $((i + 1)) is up but not registered on chain (see $a/agent.log): ${peer_ids[$i]}"
  fi
done

# ---- the committee ----------------------------------------------------------------------------
connected() {  # api port: the agent's connected peer count
  curl -sf -m 2 "http://127.0.0.1:$1/status" | sed -n 's/.*"connected_peers":\([0-9]*\).*/\1/p'
}
say "waiting for every agent to see the other $((n_agents - 1))..."
formed=0
for tick in $(seq 120); do
  counts=() all=1
  for ((i = 0; i < n_agents; i++)); do
    c=$(connected "${api_ports[$i]}")
    counts+=("${c:-0}")
    ((${c:-0} >= n_agents - 1)) || all=0
  done
  if ((all)); then formed=1; break; fi
  ((tick % 4 == 0)) && say "  connected peers per agent: ${counts[*]}"
  sleep 0.5
done
((formed)) || die "the agents did not all connect within 60 s (connected peers per agent: ${counts[*]})"
say "committee formed: every agent sees the other $((n_agents - 1))"

{
  echo "LOCALNET_RPC_URL=$rpc_url"
  echo "LOCALNET_AGENT_REGISTRY=$registry"
  echo "LOCALNET_WALLET_FACTORY=$factory"
  echo "LOCALNET_FEE_COLLECTOR=$fee_collector"
  echo "LOCALNET_AGENTS=$n_agents"
  echo "LOCALNET_MDNS_PORT=$mdns_port"
  for ((i = 0; i < n_agents; i++)); do
    echo "LOCALNET_API_$((i + 1))=http://127.0.0.1:${api_ports[$i]}"
    echo "LOCALNET_PEER_$((i + 1))=${peer_ids[$i]}"
  done
} >"$dir/network.env.tmp" && mv "$dir/network.env.tmp" "$dir/network.env"

demo_hint="scripts/demo.sh"
[ "$dir" = "$root/.dev/localnet" ] || demo_hint+=" --dir $dir"
echo
echo "Local Tallowmar network is up (chain id 800800, state in $dir)"
echo "  anvil          $rpc_url"
echo "  AgentRegistry  $registry"
echo "  WalletFactory  $factory"
echo "  FeeCollector   $fee_collector"
echo "  mDNS           UDP port $mdns_port"
for ((i = 0; i < n_agents; i++)); do
  echo "  agent $((i + 1))  API  http://127.0.0.1:${api_ports[$i]}   (curl http://127.0.0.1:${api_ports[$i]}/status)"
  echo "           P2P  /ip4/${ips[$i]}/tcp/${p2p_ports[$i]}/p2p/${peer_ids[$i]}"
  echo "           log  $dir/agent$((i + 1))/agent.log"
done
echo
echo "Make a wallet and sign with it:  $demo_hint"
echo "Press Ctrl+C to stop the network."

# An agent that ends, stopped on purpose (POST /shutdown, `tallowmar-agent stop`: it logs
# "Goodbye!") or not (a crash, a kill), leaves the others running, as a member that goes away
# would: the committee goes on signing while enough members remain. Only the chain's end ends the
# network.
stopped=()
while sleep 1; do
  for ((i = 0; i < n_agents; i++)); do
    ((${stopped[$i]:-0})) && continue
    alive "${agent_pids[$i]}" && continue
    stopped[i]=1
    log="$dir/agent$((i + 1))/agent.log"
    if this_run_log "$i" | grep -q "Goodbye!"; then
      say "agent $((i + 1)) was stopped; the other agents keep running"
    else
      say "agent $((i + 1)) exited unexpectedly (see $log); the other agents keep running. Its last lines:"
      this_run_log "$i" | tail -5 | sed 's/^/    /'
    fi
  done
  alive "$anvil_pid" || die "anvil exited unexpectedly (see $dir/anvil/anvil.log)"
done
