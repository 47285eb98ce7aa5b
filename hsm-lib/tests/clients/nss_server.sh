#!/usr/bin/env bash
# NSS's selfserv serves TLS 1.2 with an RSA key on the token, found through
# an NSS database that names the provider as a module; openssl s_client
# completes a handshake with it and checks the server's certificate, which
# is the token's own.
source "$(dirname "$0")/common.sh"

prepare_token
token_key_with_certificate 31 rsa-key rsa:2048
openssl x509 -in server.pem -outform DER -out server.der
# NSS finds a server key through the certificate with the same id on the token.
p11 --login --pin "$USER_PIN" --write-object server.der --type cert --id 31 --label rsa-key >/dev/null

step "NSS database with the provider as a module"
mkdir nssdb
certutil -N -d sql:nssdb --empty-password
modutil -dbdir sql:nssdb -add zerv -libfile "$MODULE" -force >/dev/null
certutil -L -d sql:nssdb -h "$TOKEN_LABEL" -f <(echo "$USER_PIN") > nss-certs.txt 2>&1 ||
    { cat nss-certs.txt; fail "certutil does not list the token's certificates"; }
grep -q "rsa-key" nss-certs.txt || { cat nss-certs.txt; fail "NSS does not see the token's certificate"; }

step "selfserv with the token's key"
echo "$USER_PIN" > pin.txt
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
selfserv -d sql:nssdb -f pin.txt -n "$TOKEN_LABEL:rsa-key" -p "$port" -V tls1.2:tls1.2 > server.log 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
handshake() {
    openssl s_client -connect "127.0.0.1:$port" -tls1_2 -CAfile server.pem -verify_return_error \
        -verify_hostname localhost -brief </dev/null > client.log 2>&1
}
for _ in $(seq 600); do  # a generous minute for a loaded machine
    handshake && break
    kill -0 "$server" 2>/dev/null || fail "selfserv ended: $(cat server.log)"
    sleep 0.1
done
handshake || fail "no TLS handshake with selfserv: $(cat client.log) $(cat server.log)"
grep -q "Protocol version: TLSv1.2" client.log || fail "not TLS 1.2: $(cat client.log)"
# A second handshake: each signs anew on the device.
handshake || fail "no second handshake: $(cat client.log) $(cat server.log)"
kill -0 "$server" 2>/dev/null || fail "selfserv ended: $(cat server.log)"
echo "nss server: all passed"
