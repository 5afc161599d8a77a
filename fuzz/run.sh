#!/usr/bin/env bash
# Runs one fuzz target of tallowmar_fuzz over its corpus (fuzz/corpus/<target>/).
#
#   run.sh check BIN TARGET RUNS   the check `make test` runs: RUNS inputs from a fixed seed, new
#                                  inputs kept in a scratch folder that is removed afterwards; a
#                                  crashing input is left in the build folder and named in the log.
#   run.sh long BIN TARGET SECONDS a longer search (make fuzz): the inputs it finds that reach new
#                                  code collect in the build folder for the next run, and an input
#                                  that breaks the target is written into the corpus itself, where it
#                                  stays as a regression input once the fault is fixed.
set -euo pipefail

mode=$1 bin=$2 target=$3 amount=$4
here=$(cd "$(dirname "$0")" && pwd)
corpus=$here/corpus/$target
[ -d "$corpus" ] || { echo "run.sh: no corpus folder $corpus" >&2; exit 2; }
build=$(dirname "$bin")
# One report per fault, stopped at the first; leaks are faults too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export FUZZ=$target
common=(-max_len=65536 -rss_limit_mb=2560 -timeout=60 -print_final_stats=1)

case $mode in
  check)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$build/findings"
    "$bin" "${common[@]}" -runs="$amount" -seed=1 -artifact_prefix="$build/findings/$target-" "$scratch" "$corpus"
    ;;
  long)
    found=$build/found/$target
    mkdir -p "$found"
    "$bin" "${common[@]}" -max_total_time="$amount" -artifact_prefix="$corpus/" "$found" "$corpus"
    ;;
  *)
    echo "run.sh: mode is check or long, not $mode" >&2
    exit 2
    ;;
esac
