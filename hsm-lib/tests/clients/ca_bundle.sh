#!/usr/bin/env bash
# A "cacertbundle" that is no file the provider may read (a FIFO that nobody
# writes, a folder, a 2 GiB sparse file): pkcs11-tool -L ends at once, with
# the reason naming the file on standard error and in the provider's log, and
# without reading the file into memory. The bundle the emulator made still
# works afterwards.
source "$(dirname "$0")/common.sh"

good_config=$(cat zervconfig.json)
bundle_is() {
    sed "s|\"cacertbundle\": \"[^\"]*\"|\"cacertbundle\": \"$1\"|" <<<"$good_config" > zervconfig.json
}

# Runs pkcs11-tool -L with its standard error in listing.err; prints the most
# memory it held, in KiB. A run that has not ended after a minute is killed
# and fails the test (the FIFO would hold it for ever).
list_slots() {
    python3 - "$MODULE" <<'PY'
import resource, subprocess, sys
try:
    with open("listing.err", "wb") as err:
        subprocess.run(["pkcs11-tool", "--module", sys.argv[1], "-L"], stdout=subprocess.DEVNULL,
                       stderr=err, timeout=60)
except subprocess.TimeoutExpired:
    sys.exit("pkcs11-tool -L still runs after 60 s")
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

mkfifo "$PWD/fifo.pem"
mkdir "$PWD/folder.pem"
truncate -s 2G "$PWD/huge.pem"
for c in "fifo.pem|is a pipe (FIFO), not a file." "folder.pem|is a folder, not a file." \
         "huge.pem|is larger than 16 MiB."; do
    name=${c%%|*} reason="$PWD/${c%%|*} ${c#*|}"
    step "a cacertbundle that $reason"
    bundle_is "$PWD/$name"
    : > provider.log
    kib=$(list_slots) || fail "$name: pkcs11-tool -L did not end"
    cat listing.err
    grep -qxF "zerv: the CA bundle is refused: $reason" listing.err || fail "$name: no reason on standard error"
    grep -qF "The CA bundle is refused: $reason" provider.log || fail "$name: no reason in the provider's log"
    # The whole program holds a few MiB; reading the 2 GiB file would hold 2 GiB.
    [ "$kib" -lt $((256 * 1024)) ] || fail "$name: pkcs11-tool held $kib KiB"
done

step "the emulator's own bundle"
echo "$good_config" > zervconfig.json
p11 -L | tee slots.txt
grep -q "Zerv" slots.txt || fail "no Zerv slot listed with a good bundle"
echo "ca_bundle: all passed"
