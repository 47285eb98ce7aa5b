#!/usr/bin/env bash
# Installs every dependency, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8
bash scripts/install-deps.sh
# The gui tests (label gui) run the manager's windows under xvfb-run -a from ctest.
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cd build
ctest --output-on-failure -j"$jobs" --timeout 300
cd ..
# The same test binaries again, each whole (all its tests in one process),
# shuffled and repeated, so that no test depends on running alone or in order.
bash scripts/run-whole-binaries.sh build 'unit|emulator|client|update' "$jobs" --gtest_shuffle --gtest_repeat=2

# AddressSanitizer and UndefinedBehaviorSanitizer job: the unit and emulator
# tests again, in their own build. (The client tests load the provider into
# programs that are not built with the sanitizers, so they stay out.)
# Only the programs those tests run are built (ctest of the normal build
# names them; each declares what else it needs), not the manager's windows.
asan_targets=$(ctest --test-dir build -N -L 'unit|emulator' --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
print(" ".join(sorted({os.path.basename(t["command"][0]) for t in tests if t.get("command")})))')
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERV_SANITIZE=ON
# shellcheck disable=SC2086
cmake --build build-asan -j"$jobs" --target $asan_targets
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 300 -L 'unit|emulator')

# ThreadSanitizer job: the concurrency tests alone, in their own build.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERV_TSAN=ON
cmake --build build-tsan -j"$jobs" --target robustness_thread_tests
(cd build-tsan && ctest --output-on-failure -j"$jobs" --timeout 300 -R '^Links/Threads\.')

# Short fuzz runs: every fuzz target for 15 s on its seed corpus (clang build in build-fuzz/).
bash scripts/run-fuzzers.sh 15
