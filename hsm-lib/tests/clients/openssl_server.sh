#!/usr/bin/env bash
# openssl s_server with its key on the token (through libp11's engine) keeps
# completing handshakes while other applications come and go on the same
# device: list slots, log in and out, exit with and without C_Finalize.
source "$(dirname "$0")/common.sh"

prepare_token
token_key_with_certificate 20 server-key EC:prime256v1
uri=$key_uri

step "server with its key on the token"
# The server picks a free port and names it in its "ACCEPT" line.
OPENSSL_CONF=$PWD/engine.cnf openssl s_server -engine pkcs11 -keyform engine -key "$uri" -cert server.pem \
    -accept 0 -www > server.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
port=
for _ in $(seq 600); do
    port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' server.log)
    [ -n "$port" ] && break
    kill -0 "$server" || fail "server ended: $(cat server.log)"
    sleep 0.1
done
[ -n "$port" ] || fail "the server names no port: $(cat server.log)"
handshake() {
    openssl s_client -connect "localhost:$port" -CAfile server.pem -verify_return_error -verify_hostname localhost \
        -brief </dev/null > client.log 2>&1
}
for _ in $(seq 600); do handshake && break; kill -0 "$server" || fail "server ended: $(cat server.log)"; sleep 0.1; done  # a generous minute
handshake || fail "no first handshake: $(cat client.log) $(cat server.log)"

step "other clients come and go"
for round in 1 2 3; do
    p11 -L > /dev/null
    handshake || fail "handshake after a slot listing (round $round): $(cat client.log)"
    p11 --login --pin "$USER_PIN" -O > /dev/null
    handshake || fail "handshake after another login (round $round): $(cat client.log)"
    # pkcs11-tool ends a PIN change without C_Finalize.
    p11 --login --pin "$USER_PIN" --change-pin --new-pin "$USER_PIN" > /dev/null
    handshake || fail "handshake after a client exited without C_Finalize (round $round): $(cat client.log)"
done
kill -0 "$server" || fail "server ended: $(cat server.log)"
echo "openssl server: all passed"
