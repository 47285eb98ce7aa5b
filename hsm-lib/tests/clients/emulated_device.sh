# Sourced: start_emulated_device EMULATOR WORK_DIR [emulator arguments...]
# Starts an emulated device with its TLS front on a free localhost port, its
# state and PKI in WORK_DIR, waits until it is ready, and writes
# WORK_DIR/zervconfig.json so that the provider, run from WORK_DIR, reaches it.
# Sets emulator_pid; stop it with stop_emulated_device.
start_emulated_device() {
    local emulator=$1 dir=$2
    shift 2
    "$emulator" --state "$dir/device.state" --tls localhost:0 --pki "$dir/pki" --ready-file "$dir/ready" "$@" \
        > "$dir/emulator.out" 2>&1 &
    emulator_pid=$!
    for _ in $(seq 600); do  # a generous minute for a loaded machine
        [ -s "$dir/ready" ] && break
        kill -0 "$emulator_pid" 2>/dev/null || { cat "$dir/emulator.out"; return 1; }
        sleep 0.1
    done
    local port
    port=$(sed -n 's/^tls_port=//p' "$dir/ready")
    [ -n "$port" ] || { echo "the emulator did not start"; cat "$dir/emulator.out"; return 1; }
    cat > "$dir/zervconfig.json" <<JSON
{"transport": {"address": "localhost", "port": $port, "cacertbundle": "$dir/pki/ca.pem"},
 "logging": {"loglevel": 30, "logfile": "$dir/provider.log"}}
JSON
}

stop_emulated_device() {
    if [ -n "${emulator_pid:-}" ]; then
        kill "$emulator_pid" 2>/dev/null || true
        wait "$emulator_pid" 2>/dev/null || true
        emulator_pid=
    fi
}
