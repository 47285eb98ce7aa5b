#!/usr/bin/env bash
# pkcs11-tool against an emulated device: token set-up, key generation, every
# signature checked by pkcs11-tool and by openssl, decryption, random, hashing.
source "$(dirname "$0")/common.sh"

step "slots"
p11 -L | tee slots.txt
grep -q "Zerv" slots.txt || fail "no Zerv slot listed"

step "init token and PINs"
prepare_token
# pkcs11-tool ends a PIN change without C_Finalize; its login ends with its
# connection when it exits.
p11 --login --pin "$USER_PIN" --change-pin --new-pin 24682468
p11 -T >/dev/null
p11 --login --pin 24682468 --change-pin --new-pin "$USER_PIN"
p11 -T >/dev/null
if p11 --login --pin 24682468 -O >/dev/null 2>&1; then fail "the old PIN still logs in"; fi

step "info and mechanisms"
p11 -I | tee info.txt
grep -q "Ostrane" info.txt || fail "library manufacturer missing"
p11 -T | tee token.txt
grep -q "$TOKEN_LABEL" token.txt || fail "token label missing"
grep -q "login required" token.txt || fail "token does not require login"
p11 -M | tee mechs.txt
for m in SHA256-RSA-PKCS-PSS RSA-PKCS-OAEP ECDSA AES-CBC-PAD SHA512; do
    grep -q "$m" mechs.txt || fail "mechanism $m not listed"
done

step "key pairs"
p11 --login --pin "$USER_PIN" --keypairgen --key-type rsa:2048 --id 01 --label rsa-key
p11 --login --pin "$USER_PIN" --keypairgen --key-type EC:prime256v1 --id 02 --label ec-key
p11 --login --pin "$USER_PIN" -O | tee objects.txt
grep -q "rsa-key" objects.txt && grep -q "ec-key" objects.txt || fail "generated keys not listed"

step "key defaults"
# pkcs11-tool asks for no CKA_EXTRACTABLE: the device's default holds, and a
# private key made this way can never be wrapped out and read.
p11 --login --pin "$USER_PIN" --keygen --key-type AES:16 --id 03 --label aes-key >/dev/null
p11 --login --pin "$USER_PIN" -O > keys.txt
access=$(awk '/^(Private|Secret) Key Object/ {key=1} key && /Access:/ {print; key=0}' keys.txt)
[ "$(grep -c 'never extractable' <<<"$access")" = 3 ] || fail "a generated key is extractable: $access"
rsa_public_key_pem 01
p256_public_key_pem 02

head -c 3000 /dev/urandom > data.bin

step "RSA PKCS#1 v1.5 signature"
p11 --login --pin "$USER_PIN" --sign -m SHA256-RSA-PKCS --id 01 -i data.bin -o sig-pkcs.bin
p11 --verify -m SHA256-RSA-PKCS --id 01 -i data.bin --signature-file sig-pkcs.bin | tee v.txt
grep -q "Signature is valid" v.txt || fail "pkcs11-tool rejects the PKCS#1 signature"
openssl dgst -sha256 -verify pub-01.pem -signature sig-pkcs.bin data.bin

step "RSA-PSS signature"
p11 --login --pin "$USER_PIN" --sign -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 \
    --id 01 -i data.bin -o sig-pss.bin
p11 --verify -m SHA256-RSA-PKCS-PSS --mgf MGF1-SHA256 --id 01 -i data.bin \
    --signature-file sig-pss.bin | tee v.txt
grep -q "Signature is valid" v.txt || fail "pkcs11-tool rejects the PSS signature"
openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify pub-01.pem \
    -signature sig-pss.bin data.bin

step "ECDSA signature"
openssl dgst -sha256 -binary data.bin > hash.bin
p11 --login --pin "$USER_PIN" --sign -m ECDSA --id 02 -i hash.bin -o sig-ec.bin --signature-format openssl
p11 --verify -m ECDSA --id 02 -i hash.bin --signature-file sig-ec.bin --signature-format openssl | tee v.txt
grep -q "Signature is valid" v.txt || fail "pkcs11-tool rejects the ECDSA signature"
openssl pkeyutl -verify -pubin -inkey pub-02.pem -in hash.bin -sigfile sig-ec.bin

step "a signature of other data does not verify"
echo other > other.bin
if openssl dgst -sha256 -verify pub-01.pem -signature sig-pkcs.bin other.bin; then fail "openssl accepts a wrong signature"; fi

step "RSA decryption"
echo "a secret for the device" > plain.txt
openssl pkeyutl -encrypt -pubin -inkey pub-01.pem -in plain.txt -out enc-pkcs.bin
p11 --login --pin "$USER_PIN" --decrypt -m RSA-PKCS --id 01 -i enc-pkcs.bin -o dec-pkcs.txt
cmp plain.txt dec-pkcs.txt || fail "RSA-PKCS decryption differs"
openssl pkeyutl -encrypt -pubin -inkey pub-01.pem -in plain.txt -out enc-oaep.bin \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256
p11 --login --pin "$USER_PIN" --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 \
    --id 01 -i enc-oaep.bin -o dec-oaep.txt
cmp plain.txt dec-oaep.txt || fail "RSA-OAEP decryption differs"

step "random and hash"
p11 --generate-random 3000 -o random.bin
[ "$(stat -c %s random.bin)" = 3000 ] || fail "random length"
p11 --generate-random 3000 -o random2.bin
if cmp -s random.bin random2.bin; then fail "two random outputs are equal"; fi
p11 --hash -m SHA256 -i data.bin -o digest.bin
cmp digest.bin hash.bin || fail "SHA256 digest differs from openssl's"

step "self test"
p11 --login --pin "$USER_PIN" --test
echo "pkcs11-tool: all passed"
