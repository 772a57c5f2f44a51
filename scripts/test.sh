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

# The sanitized trees compile at the lowest priority while CTest and the checks run, on the CPU
# their tests' waits leave idle; the sanitizer steps below then mostly run their tests.
SANITIZED_LOG=${SANITIZED_LOG:-$BUILD_DIR/sanitized-build.log}
# A process group of its own, so that a failed step ends the compiles too. A session of its own
# is also a scheduling group of its own where the kernel groups by session (autogroup): the nice
# value must be the group's as well, else the two groups share the CPU evenly and CTest runs at
# half speed.
setsid nice -n 19 sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
  ./scripts/sanitized.sh build asan && ./scripts/sanitized.sh build tsan' >"$SANITIZED_LOG" 2>&1 &
sanitized_build=$!
trap 'kill -- "-$sanitized_build" 2>/dev/null || true' EXIT
step ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

# The format and clang-tidy over the C++ files of the last commit (a merged branch's, on a merge).
BUILD_DIR=$BUILD_DIR step check-changed ./scripts/check-changed.sh

# Each sanitizer builds the tree again in a directory of its own and runs its tests there.
echo "test.sh: sanitized builds (begun with CTest)"
time {
  status=0
  wait "$sanitized_build" || status=$?
  trap - EXIT
  cat "$SANITIZED_LOG"
  [ "$status" -eq 0 ]
}
step asan ./scripts/sanitized.sh test asan
step tsan ./scripts/sanitized.sh test tsan
