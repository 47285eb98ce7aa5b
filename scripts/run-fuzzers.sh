#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) in build-san/, the
# sanitizer build that the test command's sanitizer tests share, and runs each
# for the given number of seconds (default 300) on a copy of its seed corpus in
# fuzz/corpus/<target>/, as many at once as there are cores. New inputs stay in
# build-san/corpus/<target>/; a crash leaves its input in build-san/findings/
# (replay: build-san/fuzz/<target> "$PWD"/build-san/findings/<file>; the targets
# change directory, so give an absolute path).
#   scripts/run-fuzzers.sh [seconds] [target...]
#   scripts/run-fuzzers.sh --build-only [target...]   (builds, runs nothing)
#   scripts/run-fuzzers.sh --no-build [seconds] [target...]   (runs what is built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=true
run=true
seconds=0
case "${1:-}" in
  --build-only) run=false; shift ;;
  --no-build) build=false; shift; seconds=${1:-300}; shift || true ;;
  *) seconds=${1:-300}; shift || true ;;
esac
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(responses_fuzzer hid_plain_fuzzer hid_channel_fuzzer hid_plain_sequence_fuzzer
           hid_channel_sequence_fuzzer tls_fuzzer config_fuzzer)
fi
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

dir=build-san
if $build; then
  dir=$(bash scripts/configure-build.sh sanitizers 2>/dev/null)
  cmake --build "$dir" --target "${targets[@]}" -j"$(nproc)"
fi
$run || exit 0

run_one() {  # run_one TARGET: its summary (or its failure) on stdout, its status as the result
  local t=$1 corpus=$PWD/$dir/corpus/$1
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  if ! "$dir"/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$PWD/$dir/findings/$t"- "$corpus" 2>"$dir/$t.log"; then
    echo "!! $t failed; see $dir/$t.log and $dir/findings/"
    tail -40 "$dir/$t.log"
    return 1
  fi
  echo "== $t (${seconds}s): $(grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$dir/$t.log" | tr '\n' ' ')"
}

mkdir -p "$dir"/findings
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
cores=$(nproc)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  (if run_one "$t" >"$results/$t.out"; then echo 0; else echo 1; fi >"$results/$t.status") &
done
wait
status=0
for t in "${targets[@]}"; do
  cat "$results/$t.out"
  [ "$(cat "$results/$t.status")" = 0 ] || status=1
done
exit $status
