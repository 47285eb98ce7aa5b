#!/usr/bin/env bash
# OpenSSL with libp11's engine: a self-signed certificate made from a key on
# the device verifies with openssl.
source "$(dirname "$0")/common.sh"

prepare_token
p11 --login --pin "$USER_PIN" --keypairgen --key-type rsa:2048 --id 10 --label cert-key >/dev/null
serial=$(token_serial)
write_engine_conf

uri="pkcs11:token=$TOKEN_LABEL;serial=$serial;id=%10;type=private;pin-value=$USER_PIN"
step "certificate request signed on the device"
OPENSSL_CONF=$PWD/engine.cnf openssl req -new -x509 -days 30 -sha256 -engine pkcs11 -keyform engine \
    -key "$uri" -subj "/CN=Zerv client test" -out cert.pem
openssl x509 -in cert.pem -noout -subject
openssl verify -CAfile cert.pem cert.pem

step "the certificate's key is the device's key"
p11 --read-object --type pubkey --id 10 -o pub.der >/dev/null
diff <(openssl pkey -pubin -inform DER -in pub.der -outform PEM) <(openssl x509 -in cert.pem -noout -pubkey) \
    || fail "certificate key differs from the device key"
echo "openssl engine: all passed"
