#!/usr/bin/env bash
# The commands README.md prints for other programs, run as printed against an
# emulated device (the token labelled demo, its RSA key rsa-key), each result
# checked by another program: OpenSSL's through libp11's engine and OpenSSH's
# listing (NSS's and the agent's ask for the PIN at a terminal; the NSS
# server test runs NSS's tools with the PIN from a file). And the limit the
# README states, that an object larger than one device message cannot be
# stored, as pkcs11-tool and NSS's certutil meet it.
# Needs README (the path of README.md).
TOKEN_LABEL=demo
source "$(dirname "$0")/common.sh"
: "${README:?README must name README.md}"

# The indented command block that follows the README paragraph whose first
# line starts with `$1`, as a script.
readme_block() {
    awk -v start="$1" '
        index($0, start) == 1 { found = 1; next }
        found && /^    / { print substr($0, 5); printed = 1; next }
        found && printed && !/^    / { exit }' "$README"
}

prepare_token
p11 --login --pin "$USER_PIN" --keypairgen --key-type rsa:2048 --id 01 --label rsa-key >/dev/null
export ZERV=$MODULE
# libp11's engine loads the provider (where a user's loads p11-kit-proxy).
write_engine_conf

step "OpenSSL through libp11's engine"
readme_block "OpenSSL, through libp11's engine" > openssl-commands.sh
echo "data signed on the device" > data.txt
# The PIN is typed once, for the signature: the export of the public key asks
# for none (without -pubin it would load the private key and ask). Without a
# terminal (setsid), OpenSSL reads what it asks from standard input.
echo "$USER_PIN" | OPENSSL_CONF=$PWD/engine.cnf setsid -w bash -euo pipefail openssl-commands.sh \
    > openssl-out.txt 2>&1 || { cat openssl-commands.sh openssl-out.txt; fail "README's OpenSSL commands fail"; }
grep -q "Verified OK" openssl-out.txt || { cat openssl-out.txt; fail "the signature does not verify"; }
# The exported key is the device's, as pkcs11-tool reads it.
rsa_public_key_pem 01
cmp rsa.pub pub-01.pem || fail "the exported public key is not the device's"

step "OpenSSH's public keys of the token"
# The agent's commands need an agent and the user's PIN at a terminal: only
# the listing runs here.
readme_block "OpenSSH:" | grep "^ssh-keygen -D " > ssh-commands.sh
[ -s ssh-commands.sh ] || fail "README prints no ssh-keygen -D command"
bash -euo pipefail ssh-commands.sh > ssh-keys.txt 2>ssh-err.txt ||
    { cat ssh-err.txt; fail "README's ssh-keygen -D fails"; }
# The device's RSA key (read by pkcs11-tool above) as OpenSSH writes it.
ssh-keygen -i -m PKCS8 -f pub-01.pem > rsa-key.ssh
grep -qF "$(cut -d' ' -f1,2 rsa-key.ssh)" ssh-keys.txt ||
    fail "ssh-keygen -D does not list the device's key: $(cat ssh-keys.txt)"

step "an object larger than one device message is refused, and stored nowhere"
openssl genrsa -out names-key.pem 2048 2>/dev/null
mkdir nssdb
certutil -N -d sql:nssdb --empty-password
modutil -dbdir sql:nssdb -add zerv -libfile "$MODULE" -force >/dev/null
# The certificate `tool`-`names`.pem (and .der) for `names` DNS names: 20
# make about 1.2 KB, 60 about 2 KB. One for each tool, since NSS takes a
# certificate already on the token for its own.
names_certificate() {
    local tool=$1 names=$2 san=DNS:host0.example.org i
    for i in $(seq "$names"); do san="$san,DNS:host$i.example.org"; done
    openssl req -new -x509 -key names-key.pem -subj "/CN=$tool $names names" -addext "subjectAltName=$san" \
        -days 2 -out "$tool-$names.pem" 2>/dev/null
    openssl x509 -in "$tool-$names.pem" -outform DER -out "$tool-$names.der"
}
# names, whether it is stored
for case in "20 stored" "60 refused"; do
    read -r names expected <<<"$case"
    names_certificate p11 "$names"
    names_certificate nss "$names"
    size=$(stat -c %s "p11-$names.der")
    rc=0
    p11 --login --pin "$USER_PIN" --write-object "p11-$names.der" --type cert --id "$names" --label "p11-$names" \
        > "write-$names.txt" 2>&1 || rc=$?
    nss=0
    certutil -A -d sql:nssdb -h "$TOKEN_LABEL" -f <(echo "$USER_PIN") -n "nss-$names" -t ,, -i "nss-$names.pem" \
        > "certutil-$names.txt" 2>&1 || nss=$?
    p11 --login --pin "$USER_PIN" -O --type cert > "certs-$names.txt"
    if [ "$expected" = stored ]; then
        [ "$rc" = 0 ] && [ "$nss" = 0 ] ||
            fail "a $size-byte certificate is refused: $(cat "write-$names.txt" "certutil-$names.txt")"
        grep -q "label: *p11-$names$" "certs-$names.txt" && grep -q "label: *nss-$names$" "certs-$names.txt" ||
            fail "the stored certificates are not on the token: $(cat "certs-$names.txt")"
    else
        [ "$rc" != 0 ] && grep -q CKR_DATA_LEN_RANGE "write-$names.txt" ||
            fail "pkcs11-tool does not meet CKR_DATA_LEN_RANGE with $size bytes: $(cat "write-$names.txt")"
        [ "$nss" != 0 ] || fail "certutil -A stores a $size-byte certificate"
        grep -q -- "-$names$" "certs-$names.txt" && fail "a refused certificate is on the token: $(cat "certs-$names.txt")"
    fi
done
echo "README commands: all passed"
