#!/bin/sh
# command_line_test.sh MANAGER: a switch written with a slash, a help switch
# and any other argument end the program after the usage text, before it
# creates anything in the user's home. Without a display, named or reachable,
# it prints one line saying so and exits 1.
manager=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
status=0
for argument in /u /update --help -h -? extra; do
    out=$(HOME=$home xvfb-run -a "$manager" "$argument" 2>&1)
    rc=$?
    case "$out" in
        *"Usage: Zerv_Manager [-u]"*"-u, --update"*"Perform firmware update"*) ;;
        *) echo "no usage text for '$argument': $out"; status=1 ;;
    esac
    [ "$rc" -ne 0 ] || { echo "'$argument' did not end the program"; status=1; }
done
[ -z "$(ls -A "$home")" ] || { echo "the home was written to:"; ls -A "$home"; status=1; }

# No display named, and one named that nothing serves.
for display in "" ":65000"; do
    if [ -z "$display" ]; then
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR=$home HOME=$home "$manager" 2>&1)
    else
        out=$(env -u WAYLAND_DISPLAY DISPLAY=$display HOME=$home "$manager" 2>&1)
    fi
    rc=$?
    [ "$rc" -eq 1 ] || { echo "without display '$display': exit code $rc, not 1"; status=1; }
    case "$out" in
        *"needs a graphical display"*) ;;
        *) echo "without display '$display' it did not say so: $out"; status=1 ;;
    esac
    [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "without display '$display', more than one line: $out"; status=1; }
done
ls -A "$home" | grep -qv '^\.cache$' && { echo "without display the program wrote to the home:"; ls -A "$home"; status=1; }
exit $status
