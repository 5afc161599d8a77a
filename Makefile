# The README's commands. Each installs what is missing first, so it works on a fresh Debian 12 machine.
BUILD_DIR ?= build
# ccache hits survive a fresh clone in another folder.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 900

# A local development agent: its own HOME and data directory under .dev/, the testnet profile, no
# on-chain registry, a generated key-store password in the data directory, and the update check
# pointed at a closed loopback port so a development run never leaves the machine.
DEV_HOME := $(CURDIR)/.dev/home
DEV_DATA := $(CURDIR)/.dev/data
run: build
	@mkdir -p $(DEV_HOME) && mkdir -p -m 700 $(DEV_DATA)
	@[ -f $(DEV_DATA)/keystore.password ] || (umask 077 && head -c 24 /dev/urandom | base64 > $(DEV_DATA)/keystore.password)
	HOME=$(DEV_HOME) TALLOWMAR_UPDATE_URL=http://127.0.0.1:1/latest \
	  $(BUILD_DIR)/src/main/tallowmar-agent --daemon --network testnet --no-registry \
	  --data-dir $(DEV_DATA) --log-level info --external-ip 127.0.0.1

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $$(find $(BUILD_DIR)/bench -maxdepth 2 -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
