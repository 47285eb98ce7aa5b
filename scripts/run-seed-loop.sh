#!/usr/bin/env bash
# Runs every Google Test program that ctest knows, each whole and shuffled,
# once for every seed of a range: the per-case binaries and the whole-binary
# tests of the labels unit, emulator, client and update in ctest's working
# directory and environment, and the window-test programs through
# run-gui-test.sh (their own X server and shims). An order or timing
# dependence shows as a seed that fails; replay it with the printed command.
#
#   scripts/run-seed-loop.sh BUILD_DIR FIRST_SEED LAST_SEED JOBS [PROGRAM_REGEX]
#
# Seeds are the outer loop, so a stopped run has given every program the same
# seeds. Each run gets `nice -n 10` and at most 15 minutes. One line per run
# goes to standard output (program, seed, result, seconds); a failure adds its
# failing tests and the path of its whole output, kept in LOG_DIR (default: a
# new folder under /tmp, printed first). PROGRAM_REGEX (grep -E) picks some
# programs by name.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
first=$2
last=$3
jobs=$4
pick=${5:-.}
logs=${LOG_DIR:-$(mktemp -d /tmp/zerv-seeds-XXXXXX)}
mkdir -p "$logs"
echo "logs in $logs"

# One line per program: kind, name, working directory, binary, environment
# (tab-separated). Window tests come first and per-case binaries before
# unit ones, so the slower programs are never the ones left out.
(cd "$build" && ctest --show-only=json-v1) | python3 -c '
import json, os, re, sys
build, pick = sys.argv[1], sys.argv[2]
rank = {"gui": 0, "client": 1, "emulator": 2, "update": 3, "unit": 4}
rows = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = props.get("LABELS", [])
    kind = min((l for l in labels if l in rank), key=rank.get, default=None)
    if kind is None or "fuzz-replay" in labels or not command:
        continue
    if kind == "gui":
        # A test program under an X server of its own, its binary the last
        # argument (not the scripts that run the manager or check a failure).
        binary = command[-1]
        if "-c" in command or not binary.endswith("_tests") or not binary.startswith(build + "/"):
            continue
        name = test["name"]
    else:
        binary = command[0]
        if not binary.startswith(build + "/"):
            continue
        name = os.path.basename(binary)
    if not re.search(pick, name):
        continue
    env = props.get("ENVIRONMENT", [])
    rows.setdefault(name, (rank[kind], kind, props.get("WORKING_DIRECTORY", "."), binary, env))
for name, (r, kind, cwd, binary, env) in sorted(rows.items(), key=lambda item: (item[1][0], item[0])):
    print("\t".join([kind, name, cwd, binary] + env))
' "$build" "$pick" > "$logs/programs"
echo "$(wc -l < "$logs/programs") programs, seeds $first..$last, $jobs at a time"

run_one() {
    local seed=$1 kind=$2 name=$3 cwd=$4 binary=$5
    shift 5
    local flags=(--gtest_shuffle "--gtest_random_seed=$seed")
    local log="$logs/$name.$seed.log" rc=0 began=$SECONDS replay
    if [ "$kind" = gui ]; then
        replay="BUILD_DIR=$build $here/run-gui-test.sh $name '' ${flags[*]}"
        BUILD_DIR=$build timeout 900 nice -n 10 "$here/run-gui-test.sh" "$name" "" "${flags[@]}" >"$log" 2>&1 || rc=$?
    else
        replay="(cd $cwd && env $* $binary ${flags[*]})"
        (cd "$cwd" && env "$@" timeout 900 nice -n 10 "$binary" "${flags[@]}") >"$log" 2>&1 || rc=$?
    fi
    if [ "$rc" -eq 0 ]; then
        echo "$name seed $seed passed $((SECONDS - began)) s"
        rm -f "$log"
    else
        {
            echo "$name seed $seed FAILED exit $rc $((SECONDS - began)) s"
            grep -E '^\[  FAILED  \]' "$log" | sort -u | sed 's/^/  /' || true
            echo "  output: $log"
            echo "  replay: $replay"
        } | flock "$logs/programs" cat
        return 1
    fi
}

status=0
running=0
for seed in $(seq "$first" "$last"); do
    while IFS=$'\t' read -r -a fields; do
        run_one "$seed" "${fields[@]}" &
        running=$((running + 1))
        if [ "$running" -ge "$jobs" ]; then
            wait -n || status=1
            running=$((running - 1))
        fi
    done < "$logs/programs"
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
echo "seed loop: seeds $first..$last in $SECONDS s"
exit $status
