#!/usr/bin/env bash
# Checks that every C and C++ source of ours is formatted as
# .clang-format says, and names the files that are not.
#   scripts/check-format.sh         check (exit 1 when a file is off)
#   scripts/check-format.sh --fix   format those files in place
# The files are found with git ls-files, tracked or not (ignored files, such
# as the build folders, excepted), so moved and new files are covered before
# they are added.
set -euo pipefail
cd "$(dirname "$0")/.."

# What is not ours to format, as git pathspecs from the top of the tree:
# generated code, fuzz corpora, third-party sources.
excluded=(
    ':(exclude,glob)**/*.pb.h'
    ':(exclude,glob)**/*.pb.c'
    ':(exclude,glob)**/*.pb.cc'
    ':(exclude,glob)fuzz/corpus/**'
    ':(exclude,glob)**/third_party/**'
)
sources=()
for extension in c cc cpp cxx h hh hpp hxx; do
    sources+=(":(glob)**/*.$extension")
done

usage() {
    echo "usage: $0 [--fix]" >&2
    exit 2
}
fix=false
case "${1:-}" in
    "") ;;
    --fix) fix=true ;;
    *) usage ;;
esac
[ $# -le 1 ] || usage

# Another major version of clang-format lays some code out differently, so
# the check holds only with the version the format was made for.
wanted=14
clang_format=
for candidate in "clang-format-$wanted" clang-format; do
    if command -v "$candidate" >/dev/null; then
        clang_format=$candidate
        break
    fi
done
if [ -z "$clang_format" ]; then
    echo "clang-format $wanted is not installed (Debian package clang-format; scripts/install-deps.sh)" >&2
    exit 2
fi
version=$("$clang_format" --version | sed -nE 's/.*version ([0-9]+)\..*/\1/p')
if [ "$version" != "$wanted" ]; then
    echo "$clang_format is version ${version:-unknown}; the format is made for clang-format $wanted" >&2
    exit 2
fi

style=--style=file:.clang-format
# A .clang-format that does not parse fails here, once, with its own message.
"$clang_format" "$style" --dump-config >/dev/null || exit 2

# The sources that are in the worktree, tracked or new and not ignored (a
# file deleted but not yet committed is still tracked), NUL-separated.
list_sources() {
    git ls-files -z --cached --others --exclude-standard -- "${sources[@]}" "${excluded[@]}" | sort -zu |
        while IFS= read -r -d '' file; do
            if [ -e "$file" ]; then printf '%s\0' "$file"; fi
        done
}

if $fix; then
    list_sources | xargs -0 -r -n 20 -P 4 "$clang_format" "$style" -i
    echo "format: formatted in place; review with git diff"
    exit 0
fi

# --dry-run --Werror reports a file that is off as
# "FILE:LINE:COLUMN: error: code should be clang-formatted"; the first such
# line of each file gives its name. Each batch writes its names at once, so
# that the parallel batches' lines do not mix.
# shellcheck disable=SC2016  # the inner script expands its own arguments
off=$(list_sources | xargs -0 -r -n 20 -P 4 sh -c '
    clang_format=$1 style=$2
    shift 2
    "$clang_format" "$style" --dry-run --Werror --ferror-limit=1 "$@" 2>&1 |
        sed -nE "s/^(.+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p"
    ' sh "$clang_format" "$style" | sort -u)
if [ -z "$off" ]; then
    echo "format: every source is formatted as .clang-format says"
    exit 0
fi
echo "format: these files are not formatted as .clang-format says:"
printf '%s\n' "$off" | sed 's/^/    /'
echo "fix them with: scripts/check-format.sh --fix   (then review with git diff)"
exit 1
