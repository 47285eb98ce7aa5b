#!/usr/bin/env bash
# Installs every dependency, builds, starts an emulated Zerv device (behind
# its network daemon, over TLS) and opens Zerv_Manager on it. With a display
# the window stays open until you close it. Without one (a fresh server) the
# manager runs under Xvfb, a PNG of its main window with the device's
# information page is saved, its path printed, and the demo ends.
# The provider alone with pkcs11-tool: scripts/run-provider-demo.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target Zerv_Manager zerv-manager-picture zerv-device-emulator
emulator=$PWD/build/device-emulator/zerv-device-emulator
manager_dir=$PWD/build/zerv-manager
picture=${ZERV_DEMO_PICTURE:-$PWD/build/zerv-manager-demo.png}

work=$(mktemp -d "${TMPDIR:-/tmp}/zerv-manager-demo-XXXXXX")
source hsm-lib/tests/clients/emulated_device.sh
cleanup() {
    stop_emulated_device
    rm -rf "$work"
}
trap cleanup EXIT

echo "== starting an emulated Zerv device on TLS (admin password 87654321, user password 123456)"
start_emulated_device "$emulator" "$work" --serial 0D0E0F101112 --firmware 2.0 \
    --initialize "87654321:123456:demo-device"

# The manager's own settings in a home of the demo's: no update check.
export HOME=$work/home
mkdir -m 0700 -p "$HOME/.Ostrane Device Manager"
echo '{"updatechk":false}' > "$HOME/.Ostrane Device Manager/zerv_manager.json"
cd "$work"   # the provider reads zervconfig.json from here

if [ -n "${DISPLAY:-}" ]; then
    echo "== opening Zerv_Manager (close its window to end the demo)"
    "$manager_dir/Zerv_Manager"
else
    echo "== no display: Zerv_Manager under Xvfb, saving a picture of its main window"
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$manager_dir/zerv-manager-picture" "$picture" > "$work/picture.out"
    echo "== the main window with the device's information page:"
    cat "$work/picture.out"
fi
