#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test under CTest, then runs
# the C++ unit tests of the core packages again under AddressSanitizer and UBSan (./build-asan)
# and those of the threaded ones under ThreadSanitizer (./build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step's wall and CPU time goes to the log, so a slow run shows where its time went.
TIMEFORMAT='test.sh: %R s wall, %U s user, %S s sys'
step() {
  echo "test.sh: $1"
  time "${@:2}"
}
step deps ./scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
export JOBS

step build ./scripts/build.sh
step ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

# The format and clang-tidy over the C++ files of the last commit (a merged branch's, on a merge).
BUILD_DIR=$BUILD_DIR step check-changed ./scripts/check-changed.sh

# Each sanitizer builds the tree again in a directory of its own and runs its tests there.
step asan ./scripts/sanitized.sh test asan
step tsan ./scripts/sanitized.sh test tsan
