#!/usr/bin/env bash
# Runs every Google Test binary that ctest knows, whole: all of its tests in
# one process, in the environment and working directory ctest gives its tests
# (the emulator's hidapi shim preloaded where ctest preloads it), with the
# given Google Test options. Catches tests that pass only when each runs in a
# process of its own.
#
# With --gtest_shuffle and no --gtest_random_seed, every binary gets a fresh
# seed of its own (1..99999), printed with its result, so that a failing order
# can be replayed:  BINARY --gtest_shuffle --gtest_random_seed=SEED
#
# usage: run-whole-binaries.sh BUILD_DIR LABEL_REGEX JOBS [gtest options...]
set -euo pipefail
build=$(cd "$1" && pwd)
labels=$2
jobs=$3
shift 3
logs=$(mktemp -d /tmp/zerv-whole-XXXXXX)
trap 'rm -rf "$logs"' EXIT

# One line per binary: working directory, binary, environment (NUL-free, tab-separated).
(cd "$build" && ctest --show-only=json-v1 -L "$labels") | python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    if not any(arg.startswith("--gtest_filter=") for arg in command):
        continue
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    seen.setdefault(command[0], (props.get("WORKING_DIRECTORY", "."), props.get("ENVIRONMENT", [])))
for binary, (cwd, env) in sorted(seen.items()):
    print("\t".join([cwd, binary] + env))
' > "$logs/binaries"

shuffled=false seeded=false
for option in "$@"; do
    case $option in
      --gtest_shuffle) shuffled=true ;;
      --gtest_random_seed=*) seeded=true ;;
    esac
done

run_one() {
    local cwd=$1 binary=$2
    shift 2
    local env=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    local options=("$@") order=""
    if $shuffled && ! $seeded; then
        local seed=$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))
        options+=("--gtest_random_seed=$seed")
        order=", seed $seed"
    fi
    local log="$logs/$(basename "$binary").log"
    local rc=0 began=$SECONDS
    (cd "$cwd" && env "${env[@]}" timeout 900 "$binary" "${options[@]}") >"$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
        echo "passed whole: $(basename "$binary") ($((SECONDS - began)) s$order)"
    else
        echo "FAILED whole: $(basename "$binary") (exit $rc after $((SECONDS - began)) s$order)"
        echo "  replay: (cd $cwd && ${env[*]} $binary ${options[*]})"
        grep -E '^\[  FAILED  \]|Failure|^/.*: ' "$log" | head -n 40 || true
        tail -n 100 "$log"
        return 1
    fi
}
status=0
running=0
while IFS=$'\t' read -r -a fields; do
    run_one "${fields[0]}" "${fields[1]}" "${fields[@]:2}" -- "$@" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done < "$logs/binaries"
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
echo "whole binaries: $(wc -l < "$logs/binaries") in $SECONDS s"
exit $status
