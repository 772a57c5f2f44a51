#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test under CTest, then runs
# the C++ unit tests of the core packages again under AddressSanitizer and UBSan (./build-asan),
# with the fuzz targets briefly, and those of the threaded ones under ThreadSanitizer (./build-tsan).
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

# The sanitized trees compile at the lowest priority while CTest and the checks run, on the CPU
# their tests' waits leave idle; the sanitizer steps below then mostly run their tests. The two
# build side by side, so that the last long objects of one leave no core idle, and each tree's
# tests start once it is built, the other building on beside them.
# Each in a process group of its own, so that a failed step ends the compiles too. A session of
# its own is also a scheduling group of its own where the kernel groups by session (autogroup):
# the nice value must be the group's as well, else the groups share the CPU evenly and CTest runs
# at a fraction of its speed.
# shellcheck disable=SC2016 # $0 is the inner shell's.
sanitized_build() {
  setsid nice -n 19 sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
    exec ./scripts/sanitized.sh build "$0"' "$1" >"$BUILD_DIR/sanitized-$1-build.log" 2>&1 &
}
sanitized_build asan
asan_build=$!
sanitized_build tsan
tsan_build=$!
trap 'kill -- "-$asan_build" "-$tsan_build" 2>/dev/null || true' EXIT
# Waits for a sanitized tree's build begun above and shows its output.
sanitized_built() {
  status=0
  wait "$1" || status=$?
  cat "$BUILD_DIR/sanitized-$2-build.log"
  [ "$status" -eq 0 ]
}
step ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

# The format and clang-tidy over the C++ files of the last commit (a merged branch's, on a merge).
BUILD_DIR=$BUILD_DIR step check-changed ./scripts/check-changed.sh

# Each sanitizer builds the tree again in a directory of its own and runs its tests there.
echo "test.sh: ASan+UBSan build (begun with CTest)"
time sanitized_built "$asan_build" asan
step asan ./scripts/sanitized.sh test asan
# The fuzz targets that tree built, a few seconds each from their seed corpora: a crash, a leak or
# a broken property fails the run (scripts/fuzz.sh runs them as long as asked).
step fuzz ./scripts/fuzz.sh 2
echo "test.sh: ThreadSanitizer build (begun with CTest)"
time sanitized_built "$tsan_build" tsan
trap - EXIT
step tsan ./scripts/sanitized.sh test tsan
