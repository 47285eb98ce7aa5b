#!/usr/bin/env bash
# GnuTLS's p11tool: list tokens and objects, generate a key on the device.
source "$(dirname "$0")/common.sh"
pt() { p11tool --provider "$MODULE" "$@"; }

prepare_token
step "tokens"
pt --list-tokens | tee tokens.txt
grep -q "$TOKEN_LABEL" tokens.txt || fail "token not listed"
url=$(grep -m1 "URL: pkcs11:.*token=$TOKEN_LABEL" tokens.txt | sed 's/^[[:space:]]*URL: //')
[ -n "$url" ] || fail "no token URL"

step "generate a key"
export GNUTLS_PIN=$USER_PIN
pt --login --generate-privkey ecdsa --curve secp256r1 --label p11tool-key "$url" | tee pub.pem
grep -q "BEGIN PUBLIC KEY" pub.pem || fail "no public key printed"

step "objects"
pt --login --list-all "$url" | tee objects.txt
grep -q "p11tool-key" objects.txt || fail "generated key not listed"
grep -q "Type: Private key" objects.txt || fail "no private key listed"
echo "p11tool: all passed"
