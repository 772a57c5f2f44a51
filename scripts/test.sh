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
step build ./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
step ctest ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"

# The format and clang-tidy over the C++ files of the last commit (a merged branch's, on a merge).
BUILD_DIR=$BUILD_DIR JOBS=$JOBS step check-changed ./scripts/check-changed.sh

# Each sanitizer builds the tree again in a directory of its own, so each runs over the packages
# where it finds the most for its build time: the whole tree under both would triple the run.
# They compile in unity batches, the headers parsed once a batch, whatever ./build does.
sanitized_run() {
  local dir=$1 sanitizers=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "-DFENWYR_SANITIZE=$sanitizers" \
      -DFENWYR_BUILD_BENCHMARKS=OFF -DFENWYR_UNITY=ON ${CMAKE_ARGS:-}
  fi
  cmake --build "$dir" -j "$JOBS" --target "$@"
  local labels
  labels=$(IFS='|'; echo "$*")
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" -L "^($labels)\$")
}

# AddressSanitizer and UBSan over the packages that parse, store and carry outside input; they
# share most of their libraries, so each adds little to the build.
ASAN_TESTS=(fenwyr_base_test fenwyr_storage_test fenwyr_connect_test fenwyr_crypto_test
  fenwyr_shared_crypto_test fenwyr_protocanon_test fenwyr_events_test fenwyr_logx_test
  fenwyr_filex_test fenwyr_httpx_test fenwyr_loophttp_test fenwyr_auth_test
  fenwyr_historysvc_test fenwyr_projectsvc_test fenwyr_storagesvc_test fenwyr_redact_test
  fenwyr_pathguard_test fenwyr_patch_test fenwyr_toolpolicy_test fenwyr_errcodes_test)
# Instrumented frames are several times larger: the JSON tests nest 10,000 levels deep.
time (echo "test.sh: asan"
  ulimit -s 65536
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  sanitized_run "${ASAN_DIR:-build-asan}" "address;undefined" "${ASAN_TESTS[@]}")

# ThreadSanitizer over the test executables whose cases run threads: it reports only where two
# threads meet, and its build is the costliest of the run, so single-threaded cases stay out.
TSAN_TESTS=(fenwyr_agentsvc_threads_test fenwyr_agentsvc_live_test fenwyr_agentsvc_gate_test
  fenwyr_app_windows_test fenwyr_loophttp_test fenwyr_auth_test)
time (echo "test.sh: tsan"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  sanitized_run "${TSAN_DIR:-build-tsan}" thread "${TSAN_TESTS[@]}")
