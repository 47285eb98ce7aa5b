#!/usr/bin/env bash
# Installs every dependency, builds, and shows a real PKCS#11 client using the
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
emulator_pid=
cleanup() {
    if [ -n "$emulator_pid" ]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
        echo "== emulated device stopped"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

so_pin=87654321
user_pin=123456
echo "== starting an emulated Zerv device on TLS"
"$emulator" --state "$work/device.state" --serial 0D0E0F101112 --tls localhost:0 --pki "$work/pki" \
    --initialize "$so_pin:$user_pin:demo token" --ready-file "$work/ready" > "$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
    [ -s "$work/ready" ] && break
    kill -0 "$emulator_pid" 2>/dev/null || { cat "$work/emulator.out"; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^tls_port=//p' "$work/ready")
[ -n "$port" ] || { echo "the emulator did not start"; cat "$work/emulator.out"; exit 1; }
# The provider reads zervconfig.json from the working directory first.
cat > "$work/zervconfig.json" <<JSON
{"transport": {"address": "localhost", "port": $port, "cacertbundle": "$work/pki/ca.pem"}}
JSON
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
