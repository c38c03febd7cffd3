#!/bin/bash
# coverage.sh TARGET [FILE...]: replays a target's corpus (checked-in inputs and the corpus
# its runs grew in build-fuzz/fuzz-work) in a coverage build (build-fuzz-cov) and reports
# the line and function coverage of the given source files (default: src/protocol), and
# which Protocol_on* handlers ran.
set -eu
cd "$(dirname "$0")/../.."
target=$1
shift
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(src/protocol/*.cpp)
CC=clang CXX=clang++ cmake -S . -B build-fuzz-cov -G Ninja -DTWUSBD_SANITIZE=address -DTWUSBD_FUZZ=ON \
  -DTWUSBD_FUZZ_COVERAGE=ON -DTWUSBD_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz-cov -j "${JOBS:-4}" --target "fuzz_$target" >/dev/null
work=build-fuzz-cov/coverage/$target
rm -rf "$work"
mkdir -p "$work"
dirs=()
for d in "build-fuzz/fuzz-work/$target/corpus" "tests/fuzz/$target/seeds" "tests/fuzz/$target/regressions"; do
  [ -d "$d" ] && dirs+=("$d")
done
LLVM_PROFILE_FILE="$work/%p.profraw" "build-fuzz-cov/fuzz/fuzz_$target" -runs=0 -rss_limit_mb=4096 "${dirs[@]}" \
  >"$work/replay.log" 2>&1
llvm-profdata merge -sparse "$work"/*.profraw -o "$work/merged.profdata"
llvm-cov report "build-fuzz-cov/fuzz/fuzz_$target" -instr-profile="$work/merged.profdata" "${files[@]}"
echo
echo "Handlers (function, regions, missed, cover, lines, missed, cover):"
llvm-cov report -show-functions "build-fuzz-cov/fuzz/fuzz_$target" -instr-profile="$work/merged.profdata" \
  "${files[@]}" | grep -E "^(Protocol_on|Protocol_ignore)" || true
