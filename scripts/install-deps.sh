#!/usr/bin/env bash
# Installs every Debian package the whole system needs to build, run and test.
# Idempotent: safe to run again on a machine that already has everything.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libwxgtk3.2-dev
  libmbedtls-dev
  nanopb libnanopb-dev python3-protobuf protobuf-compiler
  libhidapi-dev libhidapi-hidraw0
  libfido2-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libssl-dev openssl
  libnss3-tools
  # The client test runs the README's ssh-keygen -D.
  openssh-client
  libengine-pkcs11-openssl libp11-dev
  oathtool
  libcpp-httplib-dev
  libprotobuf-dev protobuf-compiler
  p11-kit libp11-kit-dev
  softhsm2
  opensc
  gnutls-bin
  xvfb xauth imagemagick
  # The manual pages' test renders them with groff; the install test draws the
  # scalable icon with rsvg-convert to compare it with the PNG icons.
  groff-base librsvg2-bin
  # The install test reads the copyright files with Debian's own parser.
  python3-debian
  # The manager's writer tests fill the disk of a small helper with strace.
  strace
  # The manager's test harness reads its windows' X ids (GTK and GDK headers).
  libgtk-3-dev
  # The sanitizer builds and fuzzing (fuzz/, scripts/run-fuzzers.sh): clang and
  # its runtimes with libFuzzer;
  # benchmarks (bench/): Google Benchmark (libbenchmark-dev, above).
  clang libclang-rt-14-dev
  # The format check (scripts/check-format.sh) runs clang-format 14.
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
