#!/usr/bin/env bash
# Runs one client script against a fresh emulated device reached over TLS:
#   run_client.sh SCRIPT   (with EMULATOR and MODULE set)
# The script runs in a new working directory whose zervconfig.json names the
# device; the emulator is stopped however the script ends.
set -euo pipefail
: "${EMULATOR:?EMULATOR must name the device emulator}"
: "${MODULE:?MODULE must name the provider library}"
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/zerv-client-XXXXXX")
emulator_pid=
cleanup() {
    if [ -n "$emulator_pid" ]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
    fi
    if [ "${KEEP_WORK:-}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$EMULATOR" --state "$work/device.state" --serial 0A1B2C3D4E5F --tls localhost:0 --pki "$work/pki" \
    --ready-file "$work/ready" > "$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/ready" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.out"; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^tls_port=//p' "$work/ready")
[ -n "$port" ] || { echo "the emulator did not start"; cat "$work/emulator.out"; exit 1; }

cat > "$work/zervconfig.json" <<JSON
{"transport": {"address": "localhost", "port": $port, "cacertbundle": "$work/pki/ca.pem"},
 "logging": {"loglevel": 30, "logfile": "$work/provider.log"}}
JSON
cd "$work"
status=0
bash "$script" || status=$?
if [ "$status" != 0 ] && [ -s provider.log ]; then
    echo "--- provider log (last lines)"; tail -n 40 provider.log
fi
exit "$status"
