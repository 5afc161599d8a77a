#!/usr/bin/env bash
# Against the local network of scripts/localnet.sh: makes a 2-of-3 Ed25519 wallet through
# POST /dkg/initiate on agent 1 with the three agents' peer ids, waits until every agent holds it,
# signs a message through POST /sign and polls GET /sign/:request_id until the signature is there.
# The requests come from loopback, so the agents trust them and the node wallet authorises the
# signing; a remote caller would add the owner's proof fields.
#
# Usage: scripts/demo.sh [--dir DIR] [--wallet ID] [--message TEXT]
#   --dir DIR       the local network's state directory (default .dev/localnet in the repository)
#   --wallet ID     the wallet id (default demo-<unix time>)
#   --message TEXT  the text to sign (default "hello from the local Tallowmar network")
# Prints the wallet's public key and the signature (hex) on its last two lines.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/.dev/localnet"
wallet="demo-$(date +%s)"
message="hello from the local Tallowmar network"
while (($#)); do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --wallet) wallet=$2; shift 2 ;;
    --message) message=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

say() { printf 'demo: %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# The endpoints the running network wrote; read as data, never sourced.
env_file="$dir/network.env"
[ -f "$env_file" ] || die "no running local network ($env_file is missing); start one with 'make run'"
declare -A net
while IFS='=' read -r key value; do
  case "$key" in LOCALNET_[A-Z0-9_]*) net[$key]=$value ;; esac
done <"$env_file"
[ -n "${net[LOCALNET_PEER_3]:-}" ] || die "the demo's committee is agents 1 to 3; start the network with at least three agents"
apis=("${net[LOCALNET_API_1]}" "${net[LOCALNET_API_2]}" "${net[LOCALNET_API_3]}")
peers=("${net[LOCALNET_PEER_1]}" "${net[LOCALNET_PEER_2]}" "${net[LOCALNET_PEER_3]}")

# One member of a JSON document on stdin (node is installed with the build's tools).
json_get() {
  node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{let v;try{v=JSON.parse(t)[process.argv[1]]}catch{}
    if(v!==undefined&&v!==null)console.log(typeof v==="object"?JSON.stringify(v):String(v))})' "$1"
}
post() { curl -sS -m 10 -X POST -H 'Content-Type: application/json' -d "$2" "$1"; }

# 1. Key generation: agent 1 coordinates, the three agents are the committee, any two can sign.
body=$(printf '{"wallet_id":"%s","participants":["%s","%s","%s"],"threshold":2,"curve":"ed25519"}' \
  "$wallet" "${peers[0]}" "${peers[1]}" "${peers[2]}")
say "POST ${apis[0]}/dkg/initiate $body"
answer=$(post "${apis[0]}/dkg/initiate" "$body") || die "the request failed"
say "  -> $answer"
[ "$(json_get status <<<"$answer")" = initiated ] || die "key generation was not started"

# 2. Wait until every member lists the wallet (GET /wallets).
public_key=""
for tick in $(seq 120); do
  have=0
  for api in "${apis[@]}"; do
    listed=$(curl -sf -m 5 "$api/wallets" | node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{
      try{const w=JSON.parse(t).wallets.find(w=>w.wallet_id===process.argv[1]);if(w)console.log(w.address)}catch{}})' "$wallet")
    [ -n "$listed" ] && { have=$((have + 1)); public_key=$listed; }
  done
  ((have == ${#apis[@]})) && break
  ((tick % 4 == 0)) && say "  waiting for the wallet: $have of ${#apis[@]} agents hold it"
  sleep 0.5
done
((have == ${#apis[@]})) || die "the wallet did not appear on every agent within 60 s"
say "wallet $wallet created; group public key $public_key"

# 3. Sign: the message goes as hex; a loopback caller needs no owner proof.
message_hex=0x$(printf '%s' "$message" | od -An -v -tx1 | tr -d ' \n')
body=$(printf '{"wallet_id":"%s","message":"%s"}' "$wallet" "$message_hex")
say "POST ${apis[1]}/sign $body"
answer=$(post "${apis[1]}/sign" "$body") || die "the request failed"
say "  -> $answer"
request_id=$(json_get request_id <<<"$answer")
[ -n "$request_id" ] || die "the signing request was not accepted"

# 4. Poll the result.
signature=""
for tick in $(seq 120); do
  answer=$(curl -sS -m 5 "${apis[1]}/sign/$request_id")
  status=$(json_get status <<<"$answer")
  case "$status" in
    complete) signature=$(json_get signature <<<"$answer"); break ;;
    failed) die "signing failed: $(json_get error <<<"$answer")" ;;
  esac
  ((tick % 4 == 0)) && say "  GET ${apis[1]}/sign/$request_id -> ${status:-$answer}"
  sleep 0.5
done
[ -n "$signature" ] || die "no signature within 60 s"
say "GET ${apis[1]}/sign/$request_id -> $answer"
echo "public key: $public_key"
echo "signature:  $signature"
