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
source "$(dirname "$0")/emulated_device.sh"
cleanup() {
    stop_emulated_device
    if [ "${KEEP_WORK:-}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
start_emulated_device "$EMULATOR" "$work" --serial 0A1B2C3D4E5F
cd "$work"
status=0
bash "$script" || status=$?
if [ "$status" != 0 ] && [ -s provider.log ]; then
    echo "--- provider log (last lines)"; tail -n 40 provider.log
fi
exit "$status"
