#!/usr/bin/env bash
# Each manual page renders without a warning from groff (as `man --warnings`
# renders it), writes every option with an escaped minus (\-), and has an item
# in OPTIONS for exactly the options its program parses: an option added to a
# program without its entry, or an entry left for an option that is gone,
# fails here. The configuration file's page names every key the provider
# reads.
#   check_man_pages.sh MANAGER_PAGE MANAGER_APP_SOURCE EMULATOR_PAGE EMULATOR_PROGRAM EMULATOR_MAIN_SOURCE \
#       CONFIG_PAGE CONFIG_SOURCE
# The manager's options come from its command-line table (it opens a display
# before it parses anything); the emulator's from its --help output and the
# arguments its main compares against; the configuration's keys from the
# provider's reader (the names it looks up).
set -euo pipefail
[ $# = 7 ] || { echo "usage: $0 MANAGER_PAGE MANAGER_APP_SOURCE EMULATOR_PAGE EMULATOR_PROGRAM EMULATOR_MAIN_SOURCE CONFIG_PAGE CONFIG_SOURCE" >&2; exit 2; }
manager_page=$1 manager_source=$2 emulator_page=$3 emulator=$4 emulator_source=$5 config_page=$6 config_source=$7
export LC_ALL=C.UTF-8
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The option names (-x, --name) in the text on standard input, one a line, sorted.
option_names() {
    grep -oE '(^|[^-A-Za-z0-9_])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed -E 's/^[^-]*//' | sort -u
}

# The options a page documents: the tags of the items (.TP) of its OPTIONS section.
documented_options() {
    awk '/^\.SH/ { in_options = ($2 == "OPTIONS") } in_options && tag { print; tag = 0 }
         in_options && /^\.TP/ { tag = 1 }' "$1" | sed 's/\\-/-/g; s/\\f[BIRP]//g' | option_names
}

# The page renders, and says nothing while it does; a minus typed without its
# backslash renders as a hyphen in some outputs, so an option must not have one.
# Sets rendered to the page as text.
check_rendering() {
    local page=$1
    rendered=
    [ -s "$page" ] || { fail "$page is missing or empty"; return 1; }
    local warnings
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
    rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
    grep -q "^NAME" <<<"$rendered" || fail "$page renders no NAME section"
    local bare
    bare=$(grep -v '^\.\\"' "$page" | grep -nE '(^|[^\\A-Za-z0-9_])-[-A-Za-z]' || true)
    [ -z "$bare" ] || fail "$page has options written with a bare minus (write \\-):"$'\n'"$bare"
}

check_page() {
    local page=$1 program=$2 parsed=$3 before=$failures rendered
    check_rendering "$page" || return
    [ -n "$parsed" ] || { fail "no options found for $program: its command-line table has moved"; return; }
    local documented
    documented=$(documented_options "$page")
    local missing extra
    missing=$(comm -23 <(echo "$parsed") <(echo "$documented"))
    extra=$(comm -13 <(echo "$parsed") <(echo "$documented"))
    [ -z "$missing" ] || fail "$program parses options that $page has no item for: $(echo $missing)"
    [ -z "$extra" ] || fail "$page has items for options that $program does not parse: $(echo $extra)"
    # Each item shows in the rendered page as the user types it.
    local option
    for option in $parsed; do
        grep -qE -- "(^|[^-A-Za-z0-9])$option([^-A-Za-z0-9]|\$)" <<<"$rendered" ||
            fail "$page does not show $option when rendered"
    done
    [ "$failures" != "$before" ] || echo "$page: renders cleanly, and documents each of its $(echo $parsed | wc -w) options"
}

# The manager's command-line table: {wxCMD_LINE_SWITCH, "u", "update", ...}.
manager_options=$(grep -oE 'wxCMD_LINE_(SWITCH|OPTION)[[:space:]]*,[[:space:]]*("[^"]*"|nullptr|NULL)[[:space:]]*,[[:space:]]*("[^"]*"|nullptr|NULL)' \
    "$manager_source" | awk -F'"' '{ if ($2 != "") print "-" $2; if ($4 != "") print "--" $4 }' | sort -u || true)
check_page "$manager_page" "the manager ($manager_source)" "$manager_options"

help=$("$emulator" --help) || fail "$emulator --help failed"
compared=$(grep -oE '== "--?[A-Za-z0-9][-A-Za-z0-9]*"' "$emulator_source" | sed -E 's/^== "//; s/"$//' || true)
emulator_options=$( { option_names <<<"$help"; echo "$compared"; } | grep -v '^$' | sort -u)
check_page "$emulator_page" "$emulator" "$emulator_options"

# The provider's configuration keys: the names its reader looks up.
config_keys=$(grep -oE '(find|ReadNumber|ReadPort|at)\([^")]*"[A-Za-z]+"' "$config_source" |
    grep -oE '"[A-Za-z]+"' | tr -d '"' | sort -u || true)
check_config_page() {
    local page=$1 before=$failures rendered key
    check_rendering "$page" || return
    [ -n "$config_keys" ] || { fail "no keys found in $config_source: its reader has moved"; return; }
    for key in $config_keys; do
        grep -qE "(^|[^A-Za-z])$key([^A-Za-z]|\$)" <<<"$rendered" || fail "$page does not name the key $key"
    done
    [ "$failures" != "$before" ] || echo "$page: renders cleanly, and names each of its $(echo $config_keys | wc -w) keys"
}
check_config_page "$config_page"

if [ "$failures" != 0 ]; then
    echo "man pages: $failures failed"
    exit 1
fi
echo "man pages: all passed"
