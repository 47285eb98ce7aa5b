# Shared by the client scripts. The caller runs them in a working directory
# whose zervconfig.json points the provider at a running emulated device, with
# MODULE set to the provider library.
set -euo pipefail
: "${MODULE:?MODULE must name the provider library}"
SO_PIN=${SO_PIN:-87654321}
USER_PIN=${USER_PIN:-123456}
TOKEN_LABEL=${TOKEN_LABEL:-clienttest}

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
p11() { pkcs11-tool --module "$MODULE" "$@"; }

# A token initialised with the SO PIN and a user PIN, as a fresh device needs.
prepare_token() {
    p11 --init-token --so-pin "$SO_PIN" --label "$TOKEN_LABEL" >/dev/null
    p11 --login --login-type so --so-pin "$SO_PIN" --init-pin --pin "$USER_PIN" >/dev/null
}

# The public key of the RSA key pair with this id, as PEM (pub-ID.pem).
rsa_public_key_pem() {
    p11 --read-object --type pubkey --id "$1" -o "pub-$1.der" >/dev/null
    openssl pkey -pubin -inform DER -in "pub-$1.der" -out "pub-$1.pem"
}

# The same for a P-256 key pair. pkcs11-tool 0.23 reads EC public keys through
# freed memory (valgrind shows it in EVP_PKEY_fromdata), so its --read-object
# fails or not depending on the heap; the key is built from the EC_POINT that
# pkcs11-tool lists instead: the DER prefix of a P-256 SubjectPublicKeyInfo and
# the uncompressed point (the attribute's OCTET STRING header 04 41 dropped).
p256_public_key_pem() {
    local point
    point=$(p11 -O --type pubkey --id "$1" | sed -n 's/^ *EC_POINT: *0441//p' | head -1)
    [ ${#point} = 130 ] || fail "no P-256 EC_POINT for id $1"
    printf '3059301306072a8648ce3d020106082a8648ce3d030107034200%s' "$point" | xxd -r -p > "pub-$1.der"
    openssl pkey -pubin -inform DER -in "pub-$1.der" -out "pub-$1.pem"
}

# engine.cnf: OpenSSL loads libp11's engine, which loads the provider.
ENGINE=${ENGINE:-/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so}
write_engine_conf() {
    cat > engine.cnf <<CNF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $ENGINE
MODULE_PATH = $MODULE
init = 0
[req]
distinguished_name = dn
[dn]
CNF
}

# A key pair made on the token (ID, LABEL, KEY_TYPE as pkcs11-tool names it)
# and a self-signed certificate for "localhost" signed with it through
# libp11's engine, into server.pem. Sets key_uri, the private key's URI.
token_key_with_certificate() {
    local id=$1 label=$2 key_type=$3
    p11 --login --pin "$USER_PIN" --keypairgen --key-type "$key_type" --id "$id" --label "$label" >/dev/null
    local serial
    serial=$(token_serial)
    write_engine_conf
    key_uri="pkcs11:token=$TOKEN_LABEL;serial=$serial;id=%$id;type=private;pin-value=$USER_PIN"
    OPENSSL_CONF=$PWD/engine.cnf openssl req -new -x509 -days 2 -sha256 -engine pkcs11 -keyform engine \
        -key "$key_uri" -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost" -out server.pem >/dev/null
}

# The token's serial number as pkcs11-tool shows it.
token_serial() {
    local serial
    serial=$(p11 -T | sed -n 's/^ *serial num *: *//Ip' | head -1 | sed 's/ *$//')
    [ -n "$serial" ] || fail "no token serial number"
    echo "$serial"
}
