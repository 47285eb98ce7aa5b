#!/usr/bin/env bash
# Builds the benchmarks (bench/, -DZERV_BENCH=ON) in build-bench/ and prints one
# table: the provider's own cost per call over in-memory transports; C_Sign and
# C_GenerateRandom end to end through the emulator's TLS daemon and HID shim
# beside SoftHSM2; a 512 KiB backup and restore; C_Initialize with 1 and 4
# emulated HID devices. Wall time per call and the client process's CPU time.
#   scripts/run-benchmarks.sh [benchmark flags, e.g. --benchmark_min_time=2]
# (--benchmark_filter=C_Initialize runs only those rows.)
set -euo pipefail
cd "$(dirname "$0")/.."
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZERV_BENCH=ON -DZERV_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench zerv-device-emulator zerv-hid-emulator >/dev/null
out=$PWD/build-bench/results
mkdir -p "$out"
shim=$PWD/build-bench/device-emulator/libzerv-hid-emulator.so
run() { # name, then the command
  local name=$1; shift
  "$@" --benchmark_format=console --benchmark_out_format=json --benchmark_out="$out/$name.json" "${extra[@]}" \
    >"$out/$name.txt" 2>&1 || { cat "$out/$name.txt"; exit 1; }
}
extra=("$@")
run provider build-bench/bench/provider_bench
run tls build-bench/bench/device_bench --link=tls
LD_PRELOAD=$shim run hid build-bench/bench/device_bench --link=hid

python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
def fmt(seconds):
    for unit, factor in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= factor:
            return f"{seconds / factor:.3g} {unit}" if unit != "s" else f"{seconds:.3g} s"
    return f"{seconds / 1e-9:.3g} ns"
rows = []
for name in ("provider", "tls", "hid"):
    text = open(f"{out}/{name}.json").read()
    if not text:  # a filter matched nothing in this program
        continue
    for b in json.loads(text)["benchmarks"]:
        if b.get("error_occurred"):
            rows.append((b["name"], "", "error", "", ""))
            continue
        parts = b["name"].split("/")
        op, path = parts[0], parts[1]
        if op.startswith("provider "):
            op, path = op[len("provider "):], "in memory, framing: " + path
        elif op.startswith("C_Initialize"):
            path = path + " (emulated)"
        if "image KiB" in b:
            path += f", {b['image KiB']:.0f} KiB image"
        s = scale[b["time_unit"]]
        wall, cpu = b["real_time"] * s, b["cpu_time"] * s
        if "bytes_per_second" in b:
            rate = f"{b['bytes_per_second'] / 2**20:.3g} MiB/s"
        else:
            rate = f"{1 / wall:,.1f} calls/s" if wall > 0.01 else f"{1 / wall:,.0f} calls/s"
        rows.append((op, path, fmt(wall), fmt(cpu), rate))
print("| Operation | Path | Wall time per call | Client CPU per call | Rate |")
print("|---|---|---|---|---|")
for r in rows:
    print("| " + " | ".join(r) + " |")
PY
