#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the pinned npm tools of
# tests/interop. Idempotent: it only installs what is missing, so `make` may call it every time.
set -euo pipefail

packages=(
  librocksdb-dev libgmp-dev libsecp256k1-dev libsodium-dev libargon2-dev libssl-dev
  libboost1.81-all-dev libboost-url1.81-dev libboost-json1.81-dev libspdlog-dev nlohmann-json3-dev
  libtomlplusplus-dev libcli11-dev libqrencode-dev libcurl4-openssl-dev libtbb-dev uuid-dev
  libtcmalloc-minimal4 libminiupnpc-dev libcrypto++-dev libprotobuf-dev protobuf-compiler libnghttp2-dev libngtcp2-dev
  libngtcp2-crypto-gnutls-dev libgnutls28-dev wabt ninja-build ccache cmake g++ libgtest-dev
  libgmock-dev libbenchmark-dev tmux zbar-tools clang lld libclang-rt-14-dev openssl iproute2 nghttp2-client faketime pkg-config curl
  # libclang-rt-14-dev: libFuzzer and the sanitiser runtimes of clang 14, for the fuzz targets
  # (clang's packages only recommend it, and --no-install-recommends leaves it out).
  # The UPnP test's gateway: the bare daemon (the miniupnpd package would add a service and debconf
  # questions) and nft for its chains.
  miniupnpd-nftables nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js 20 or newer comes with the machine; Debian's older nodejs must not replace it.
if ! command -v node >/dev/null 2>&1; then
  echo "deps: Node.js 20 or newer is required for the interop tests and was not found" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "deps: Node.js $(node --version) found; version 20 or newer is required" >&2
  exit 1
fi

root=$(cd "$(dirname "$0")/.." && pwd)

for interop in "$root"/tests/*/; do
  interop=${interop%/}
  [ -f "$interop/package-lock.json" ] || continue
  stamp="$interop/node_modules/.deps-stamp"
  if [ ! -f "$stamp" ] || [ "$interop/package-lock.json" -nt "$stamp" ]; then
    echo "deps: npm ci in ${interop#$root/}"
    # npm ci insists on a lock entry for every optional platform package of a native module, and
    # the registry may not serve those of other platforms at the pinned version; npm install then
    # takes the lock as it stands (it installs exactly the locked versions and changes no file).
    if ! (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error 2>/dev/null); then
      echo "deps: npm ci refused the lock in ${interop#$root/}; installing the locked versions with npm install"
      (cd "$interop" && npm install --no-audit --no-fund --no-save --loglevel=error)
    fi
    touch "$stamp"
  fi
done
