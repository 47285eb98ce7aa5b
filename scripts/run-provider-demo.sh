#!/usr/bin/env bash
# The provider demo: installs every dependency, builds, and shows a real PKCS#11 client using the
# provider: an emulated Zerv device is started over TLS, pkcs11-tool lists it,
# makes a key on it and signs with it, openssl checks the signature, and the
# emulator is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
module=$PWD/build/hsm-lib/libzerv.so
emulator=$PWD/build/device-emulator/zerv-device-emulator

work=$(mktemp -d "${TMPDIR:-/tmp}/zerv-demo-XXXXXX")
source hsm-lib/tests/clients/emulated_device.sh
cleanup() {
    if [ -n "${emulator_pid:-}" ]; then
        stop_emulated_device
        echo "== emulated device stopped"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

so_pin=87654321
user_pin=123456
echo "== starting an emulated Zerv device on TLS"
start_emulated_device "$emulator" "$work" --serial 0D0E0F101112 --initialize "$so_pin:$user_pin:demo token"
cd "$work"

p11() { pkcs11-tool --module "$module" "$@"; }
echo "== pkcs11-tool: library and slots"
p11 -I
p11 -L
echo "== pkcs11-tool: an RSA key pair made on the device"
p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label demo-key
p11 -O
echo "== pkcs11-tool: signing with it"
echo "Signed by a key that never left the device." > message.txt
p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id 01 -i message.txt -o message.sig
echo "== openssl: checking the signature with the device's public key"
p11 --read-object --type pubkey --id 01 -o public.der
openssl pkey -pubin -inform DER -in public.der -out public.pem
openssl dgst -sha256 -verify public.pem -signature message.sig message.txt
