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

# The public key of the object with this id, as PEM.
public_key_pem() {
    p11 --read-object --type pubkey --id "$1" -o "pub-$1.der" >/dev/null
    openssl pkey -pubin -inform DER -in "pub-$1.der" -out "pub-$1.pem"
}
