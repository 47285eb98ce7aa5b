#!/bin/sh
# Runs a command under an X server of its own: Xvfb picks a free display
# itself (-displayfd) and says which once it accepts connections, so test
# programs started side by side never race for one display number.
# Usage: with_xvfb.sh COMMAND [ARGUMENT...]
set -u
fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/zerv-xvfb-XXXXXX") || exit 1
fifo="$fifo_dir/display"
mkfifo "$fifo" || exit 1
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$fifo_dir/xvfb.log" 2>&1 &
server=$!
display=
read -r display <"$fifo"
rm -rf "$fifo_dir"
if [ -z "$display" ]; then
    echo "Xvfb did not start" >&2
    kill "$server" 2>/dev/null
    exit 1
fi
DISPLAY=":$display" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
