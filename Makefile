# The README's commands. Each installs what is missing first, so it works on a fresh Debian 12 machine.
BUILD_DIR ?= build
# ccache hits survive a fresh clone in another folder.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make test` (what CI runs on a clean clone) builds in a folder of its own, in the test configuration
# (line tables only, unity units, test programs at -Og, benchmarks only checked to compile, linked by
# lld; the libraries and the agent are the same code).
# A folder of its own, so `make run` after `make test`, or the other way round, rebuilds only what
# changed; `make build`, `make run` and `make bench` keep full debug information in BUILD_DIR.
TEST_BUILD_DIR ?= $(BUILD_DIR)-test
TEST_CMAKE_FLAGS ?= -DTALLOWMAR_DEBUG_INFO=lines -DTALLOWMAR_UNITY_BUILD=ON -DTALLOWMAR_TEST_OPTIMIZE=-Og -DTALLOWMAR_BENCH_CHECK_ONLY=ON \
                   -DTALLOWMAR_LINKER=lld

# The fuzz targets (fuzz/) build with clang, libFuzzer and the address and undefined-behaviour
# sanitisers in a folder of their own, with only the libraries they need; `make test` runs each
# for a fixed number of inputs after the ordinary suite, and `make fuzz FUZZ=<target>` searches
# longer (FUZZ_SECONDS, 10 minutes by default), keeping what breaks a target in its corpus.
FUZZ_BUILD_DIR ?= $(BUILD_DIR)-fuzz
FUZZ_CMAKE_FLAGS ?= -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALLOWMAR_FUZZ=ON \
                   -DTALLOWMAR_DEBUG_INFO=lines -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTALLOWMAR_LINKER=lld
FUZZ_SECONDS ?= 600

# ctest runs as many ordinary tests at once as there are jobs (the `cpus` pool), and beside them
# the committee tests, which mostly wait on the agents' timers: at most COMMITTEE_SLOTS of the
# multi-process ones and INPROCESS_COMMITTEE_SLOTS of those run in one test process (see
# tallowmar_test's RESOURCE in cmake/tallowmar.cmake).
COMMITTEE_SLOTS ?= 5
INPROCESS_COMMITTEE_SLOTS ?= 2
# At least two, so that a test asking for two cores (tallowmar_test's CPUS) can run with one job.
CPU_SLOTS = $(shell echo $$(( $(JOBS) > 2 ? $(JOBS) : 2 )))
TEST_SLOTS = $(shell echo $$(( $(CPU_SLOTS) + $(COMMITTEE_SLOTS) + $(INPROCESS_COMMITTEE_SLOTS) )))

.PHONY: all deps configure build test fuzz-build fuzz run bench clean

all: build

deps:
	@bash scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	@cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_CMAKE_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	@printf '%s\n' '{"version": {"major": 1, "minor": 0}, "local": [{' \
	    '  "cpus": [{"id": "0", "slots": $(CPU_SLOTS)}],' \
	    '  "agent_committees": [{"id": "0", "slots": $(COMMITTEE_SLOTS)}],' \
	    '  "inprocess_committees": [{"id": "0", "slots": $(INPROCESS_COMMITTEE_SLOTS)}]}]}' \
	    > $(TEST_BUILD_DIR)/ctest-resources.json
	@cd $(TEST_BUILD_DIR) && ctest -j $(TEST_SLOTS) --output-on-failure --timeout 900 \
	    --resource-spec-file ctest-resources.json
	@$(MAKE) --no-print-directory fuzz-build
	@cd $(FUZZ_BUILD_DIR) && ctest -L fuzz -j $(JOBS) --output-on-failure

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(FUZZ_CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target tallowmar_fuzz

# One target, searching for FUZZ_SECONDS: make fuzz FUZZ=wire FUZZ_SECONDS=3600
fuzz: fuzz-build
	@test -n "$(FUZZ)" || { echo "make fuzz: name a target, e.g. make fuzz FUZZ=wire (targets: ls fuzz/corpus)"; exit 2; }
	@fuzz/run.sh long $(FUZZ_BUILD_DIR)/fuzz/tallowmar_fuzz $(FUZZ) $(FUZZ_SECONDS)

# A local network: anvil with the test contracts and three agents that find each other through the
# on-chain registry and form a committee (scripts/localnet.sh; state under .dev/localnet). Ctrl+C
# stops the agents (they deactivate on chain), then anvil. scripts/demo.sh signs with it.
# Only the agent and the compiled contracts the network deploys are built: the tests and benchmarks
# of the same folder are most of a whole build.
run: configure
	@echo "make run: building tallowmar-agent and the local network's contracts only (make build builds everything)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tallowmar-agent chain_test_contracts
	@bash scripts/localnet.sh --agent $(BUILD_DIR)/src/main/tallowmar-agent

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $$(find $(BUILD_DIR)/bench -maxdepth 2 -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR)
