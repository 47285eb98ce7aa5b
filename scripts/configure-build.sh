#!/usr/bin/env bash
# Configures one of the test command's builds with Ninja and prints its folder:
#   normal      build/       the compiler of the system, as shipped
#   sanitizers  build-san/   clang with AddressSanitizer and UndefinedBehaviorSanitizer
#                            on the whole tree: the sanitizer tests and the fuzz targets
#   tsan        build-tsan/  the system's compiler with ThreadSanitizer
# Every build keeps line tables only as debug information: stack traces keep
# their files and lines, and the tree compiles in two thirds of the time.
# Every build turns warnings into errors (-DZERV_WERROR=ON): the tree is
# warning-free under gcc and clang, and a new warning is to be fixed, not
# carried along.
# A folder configured earlier by another generator is started afresh.
#   scripts/configure-build.sh KIND [cmake option...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?"usage: $0 normal|sanitizers|tsan [cmake option...]"}
shift
case $kind in
  normal) dir=build; options=() ;;
  sanitizers) dir=build-san
    options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZERV_FUZZ=ON) ;;
  tsan) dir=build-tsan; options=(-DZERV_TSAN=ON) ;;
  *) echo "unknown build: $kind" >&2; exit 2 ;;
esac
if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERV_LINE_TABLES_ONLY=ON -DZERV_WERROR=ON \
  "${options[@]}" "$@" >&2
echo "$dir"
