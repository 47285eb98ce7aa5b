#!/bin/sh
# command_line_test.sh MANAGER: a switch written with a slash, a help switch
# and any other argument end the program after the usage text, before it
# creates anything in the user's home.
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
exit $status
