#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test under CTest, then runs
# the C++ unit tests of the core packages again under AddressSanitizer and UBSan (./build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" "$@")

# Only these packages: the whole tree under the sanitizers would more than double the run.
SANITIZED_TESTS=(fenwyr_base_test fenwyr_storage_test fenwyr_connect_test fenwyr_crypto_test
  fenwyr_shared_crypto_test)
ASAN_DIR=${ASAN_DIR:-build-asan}
if [ ! -f "$ASAN_DIR/build.ninja" ]; then
  cmake -S . -B "$ASAN_DIR" -G Ninja "-DFENWYR_SANITIZE=address;undefined" \
    -DFENWYR_BUILD_BENCHMARKS=OFF ${CMAKE_ARGS:-}
fi
cmake --build "$ASAN_DIR" -j "$JOBS" --target "${SANITIZED_TESTS[@]}"
labels=$(IFS='|'; echo "${SANITIZED_TESTS[*]}")
cd "$ASAN_DIR"
# Instrumented frames are several times larger: the JSON tests nest 10,000 levels deep.
ulimit -s 65536
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" -L "^($labels)\$"
