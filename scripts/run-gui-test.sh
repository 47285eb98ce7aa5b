#!/usr/bin/env bash
# Runs one window-test program, or some of its cases, exactly as ctest runs
# it: the command ctest has for it (its own X server through with_xvfb.sh and
# the shims in LD_PRELOAD), its environment and its working directory, all read
# from `ctest --show-only=json-v1` of the build folder.
#
#   scripts/run-gui-test.sh PROGRAM [GTEST_FILTER [OPTION...]]
#   e.g. scripts/run-gui-test.sh manager_cert_gui_tests 'CertWindowTest.*'
#        scripts/run-gui-test.sh manager_gui_tests '' --gtest_shuffle --gtest_random_seed=7
#
# Any further options go to the program after the filter (an empty filter
# runs every case).
#
# BUILD_DIR names another build folder than build/. Without a program, or with
# one ctest does not know, it lists the window-test programs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${BUILD_DIR:-build}" && pwd)
program=${1:-}
filter=${2:-}
shift $(($# < 2 ? $# : 2))

# The test's working directory, then its environment, then its command, each
# argument on a line of its own (NUL-separated, so any byte is kept).
spec=$(mktemp)
trap 'rm -f "$spec"' EXIT
(cd "$build" && ctest --show-only=json-v1 -L gui) | python3 -c '
import json, os, sys
program = sys.argv[1]
tests = [t for t in json.load(sys.stdin)["tests"] if t.get("command")]
def binary(t):
    return next((os.path.basename(a) for a in reversed(t["command"]) if "/" in a and os.access(a, os.X_OK)), "")
chosen = [t for t in tests if t["name"] == program] or [t for t in tests if binary(t) == program]
if not program or not chosen:
    if program:
        print(f"ctest has no window test {program}; these are:", file=sys.stderr)
    for t in tests:
        print("  " + t["name"], file=sys.stderr)
    sys.exit(2)
test = chosen[0]
props = {p["name"]: p["value"] for p in test.get("properties", [])}
out = sys.stdout.buffer
out.write(props.get("WORKING_DIRECTORY", ".").encode() + b"\0")
env = props.get("ENVIRONMENT", [])
out.write(str(len(env)).encode() + b"\0")
for item in env + test["command"]:
    out.write(item.encode() + b"\0")
' "$program" > "$spec"

fields=()
while IFS= read -r -d '' field; do fields+=("$field"); done < "$spec"
rm -f "$spec"  # the exec below ends this shell without its EXIT trap
cwd=${fields[0]}
count=${fields[1]}
env=("${fields[@]:2:$count}")
command=("${fields[@]:$((2 + count))}")
if [ -n "$filter" ]; then
    command+=("--gtest_filter=$filter")
fi
command+=("$@")
cd "$cwd"
exec env "${env[@]}" "${command[@]}"
