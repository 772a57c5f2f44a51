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

# The sanitized trees start building now, in the background at the lowest priority (SCHED_IDLE):
# they take only the CPU nothing else wants, most of it while CTest's tests wait on timers and
# peers. One job at a time, so memory stays bounded next to the main build.
low=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then
  low=(chrt --idle 0)
fi
background_log=$(mktemp)
# setsid: the background gets a process group of its own, so it can be stopped as a whole.
setsid "${low[@]}" bash -c 'TIMEFORMAT="test.sh: background build %R s wall, %U s user, %S s sys"
  time (JOBS=1 ./scripts/sanitized.sh build asan && JOBS=1 ./scripts/sanitized.sh build tsan)' \
  >"$background_log" 2>&1 &
background=$!
stop_background() {
  if [ -n "$background" ]; then
    # Ninja removes what an interrupted job left half-written; the builds go on in the foreground.
    kill -INT -- "-$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
    echo "test.sh: background build (stopped or done)"
    cat "$background_log"
    rm -f "$background_log"
    background=
  fi
}
trap stop_background EXIT

step build ./scripts/build.sh
step ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

# The format and clang-tidy over the C++ files of the last commit (a merged branch's, on a merge).
BUILD_DIR=$BUILD_DIR step check-changed ./scripts/check-changed.sh

# What the background has not built yet is built now, at full speed, before each tree's tests.
stop_background
step asan ./scripts/sanitized.sh test asan
step tsan ./scripts/sanitized.sh test tsan
