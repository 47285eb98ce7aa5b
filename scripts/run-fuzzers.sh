#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-fuzz/ and
# runs each for the given number of seconds (default 300) on a copy of its
# seed corpus in fuzz/corpus/<target>/. New inputs stay in
# build-fuzz/corpus/<target>/; a crash leaves its input in build-fuzz/findings/
# (replay: build-fuzz/fuzz/<target> "$PWD"/build-fuzz/findings/<file>; the targets
# change directory, so give an absolute path).
#   scripts/run-fuzzers.sh [seconds] [target...]
#   scripts/run-fuzzers.sh --build-only [target...]   (builds, runs nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
  seconds=0
else
  seconds=${1:-300}
  shift || true
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(responses_fuzzer hid_plain_fuzzer hid_channel_fuzzer hid_plain_sequence_fuzzer
           hid_channel_sequence_fuzzer tls_fuzzer config_fuzzer)
fi
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERV_FUZZ=ON -DZERV_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}" -j"$(nproc)"
if $build_only; then
  exit 0
fi

mkdir -p build-fuzz/findings
status=0
for t in "${targets[@]}"; do
  corpus=$PWD/build-fuzz/corpus/$t
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t: ${seconds}s"
  if ! build-fuzz/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$PWD"/build-fuzz/findings/"$t"- "$corpus" 2>build-fuzz/"$t".log; then
    echo "!! $t failed; see build-fuzz/$t.log and build-fuzz/findings/"
    tail -40 build-fuzz/"$t".log
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" build-fuzz/"$t".log | tr '\n' ' '
    echo
  fi
done
exit $status
