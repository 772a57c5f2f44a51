#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the C++ sources that ./build compiles (or
# the files given), our headers included; exits non-zero on any finding.
#   scripts/clang-tidy.sh [file.cc...]
# clang-tidy 15 or later: 14 cannot parse libstdc++ 12's <source_location>.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
TIDY=${CLANG_TIDY:-clang-tidy-15}
JOBS=${JOBS:-$(nproc)}
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  ./scripts/build.sh
fi
# One entry per source, also where a unity build compiles them in batches.
SOURCE_DB=$(node scripts/source-db.mjs "$BUILD_DIR")
if [ $# -gt 0 ]; then
  files=("$@")
else
  # Our own sources only; generated code under the build tree has its own authors' style.
  mapfile -t files < <(grep -o '"file": "[^"]*"' "$SOURCE_DB/compile_commands.json" |
    sed -e 's/^"file": "//' -e 's/"$//' | grep "^$ROOT/" | grep -v "^$ROOT/build" | sort -u)
fi
# g++'s precompiled header (FENWYR_TEST_PCH) is of no use to clang: it reads each source as written.
DB_DIR=$SOURCE_DB
if grep -q 'cmake_pch[.]hxx' "$SOURCE_DB/compile_commands.json"; then
  DB_DIR=$(mktemp -d)
  trap 'rm -rf "$DB_DIR"' EXIT
  sed -E 's# -Winvalid-pch -include [^ ]*/cmake_pch[.]hxx##' "$SOURCE_DB/compile_commands.json" \
    >"$DB_DIR/compile_commands.json"
fi
# HEADER_FILTER narrows the headers whose findings count (scripts/check-changed.sh: the changed ones).
HEADERS="--header-filter=${HEADER_FILTER:-^$ROOT/(internal|shared|tests|tools|fenwyr)/}"
# g++'s layout flags (-fno-merge-constants) are no options of clang's.
LAYOUT=--extra-arg=-Wno-ignored-optimization-argument
# Tests and benchmarks set the environment (setenv) for the code they run: the product must not.
TEST_CHECKS=--checks=-concurrency-mt-unsafe
tidy_one() {
  case "$1" in
    *_test.cc | *_benchmark.cc | tests/* | */tests/*) "$TIDY" -p "$DB_DIR" --quiet "$HEADERS" "$LAYOUT" "$TEST_CHECKS" "$1" ;;
    *) "$TIDY" -p "$DB_DIR" --quiet "$HEADERS" "$LAYOUT" "$1" ;;
  esac
}
export -f tidy_one
export TIDY DB_DIR HEADERS LAYOUT TEST_CHECKS
printf '%s\n' "${files[@]}" | xargs -P "$JOBS" -I{} bash -c 'tidy_one "$1"' _ {}
