#!/usr/bin/env bash
# Installs every dependency, builds, and runs every test. Each stage's time
# and the total are printed in one block at the end (also when a stage fails).
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8

stage_names=()
stage_times=()
stage_began=0
stage_name=
began_all=$SECONDS
stage() {  # stage NAME: ends the stage in progress and starts the next
    finish_stage
    stage_name=$1
    stage_began=$SECONDS
    echo "=== stage: $stage_name"
}
finish_stage() {
    if [ -n "$stage_name" ]; then
        stage_names+=("$stage_name")
        stage_times+=($((SECONDS - stage_began)))
        stage_name=
    fi
}
print_times() {
    local rc=$?
    finish_stage
    echo
    echo "=== stage times (s) ==="
    local i
    for i in "${!stage_names[@]}"; do
        printf '%-28s %6d\n' "${stage_names[$i]}" "${stage_times[$i]}"
    done
    printf '%-28s %6d\n' "total" $((SECONDS - began_all))
    [ "$rc" -eq 0 ] || echo "(stopped by a failure, exit $rc)"
}
trap print_times EXIT

stage install
bash scripts/install-deps.sh
# The gui tests (label gui) run the manager's windows under xvfb-run -a from ctest.
jobs=$(nproc)

# Every C and C++ source as .clang-format says (seconds; fails before the build).
stage format
bash scripts/check-format.sh

stage configure
build=$(bash scripts/configure-build.sh normal)
stage build
cmake --build "$build" -j"$jobs"
stage ctest
(cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 300)

# The same test binaries again, each whole (all its tests in one process),
# in a shuffled order, so that no test depends on running alone or in order.
# (ctest ran each test alone; the sanitizer job below runs them once more.)
stage "whole binaries"
bash scripts/run-whole-binaries.sh "$build" 'unit|emulator|client|update' "$jobs" --gtest_shuffle

# AddressSanitizer and UndefinedBehaviorSanitizer job: the unit and emulator
# tests again, in one clang build with the fuzz targets (clang compiles the
# sanitizers' instrumentation in half the time gcc takes). The client tests
# load the provider into programs that are not built with the sanitizers, so
# they stay out. Only the programs those tests run are built (ctest of the
# normal build names them; each declares what else it needs), not the
# manager's windows. The label unit includes the fuzz corpus replays
# (FuzzReplay.*), so the committed corpora also run under the sanitizers.
stage "sanitizer build"
asan_targets=$(ctest --test-dir "$build" -N -L 'unit|emulator' --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
print(" ".join(sorted({os.path.basename(t["command"][0]) for t in tests if t.get("command")})))')
san=$(bash scripts/configure-build.sh sanitizers)
# shellcheck disable=SC2086
cmake --build "$san" -j"$jobs" --target $asan_targets fuzzers
stage "sanitizer tests"
(cd "$san" && ctest --output-on-failure -j"$jobs" --timeout 300 -L 'unit|emulator')

# ThreadSanitizer job: the concurrency tests alone, in their own build.
stage "tsan build"
tsan=$(bash scripts/configure-build.sh tsan)
cmake --build "$tsan" -j"$jobs" --target robustness_thread_tests
stage "tsan tests"
(cd "$tsan" && ctest --output-on-failure -j"$jobs" --timeout 300 -R '^Links/Threads\.')

# Short fuzz runs: every fuzz target for 15 s on its seed corpus, as many at
# once as there are cores (the sanitizer build above built them).
stage "fuzz runs"
bash scripts/run-fuzzers.sh --no-build 15
