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

# A local network: anvil with the test contracts and three agents that find each other through the
# on-chain registry and form a committee (scripts/localnet.sh; state under .dev/localnet). Ctrl+C
# stops the agents (they deactivate on chain), then anvil. scripts/demo.sh signs with it.
run: build
	@bash scripts/localnet.sh --agent $(BUILD_DIR)/src/main/tallowmar-agent

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $$(find $(BUILD_DIR)/bench -maxdepth 2 -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
