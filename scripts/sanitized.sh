#!/usr/bin/env bash
# Builds a sanitized tree, and with `test` runs its tests too:
#   scripts/sanitized.sh build|test asan|tsan
# Each sanitizer builds the tree again in a directory of its own, so each runs over the packages
# where it finds the most for its build time (cmake/sanitized-tests.txt): the whole tree under
# both would triple the run.
# They compile in unity batches, the headers parsed once a batch, whatever ./build does, and with
# clang: its front end and instrumentation take two fifths less CPU here than g++'s (the tree
# in ./build is g++'s, with its warnings).
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
mode=$1
kind=$2
case $kind in
  asan)
    dir=${ASAN_DIR:-build-asan}
    sanitizers="address;undefined"
    # This tree also builds the fuzz targets (tests/fuzz; scripts/fuzz.sh runs them): its
    # libraries are the ones they need, compiled with the coverage hooks libFuzzer reads.
    fuzz=ON
    # Instrumented frames are several times larger: the JSON tests nest 10,000 levels deep.
    ulimit -s 65536
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  tsan)
    dir=${TSAN_DIR:-build-tsan}
    sanitizers=thread
    fuzz=OFF
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  *)
    echo "usage: $0 build|test asan|tsan" >&2
    exit 2
    ;;
esac

# Each tree's test executables, from the list CMake reads too.
mapfile -t tests < <(awk -v tree="$kind" '{ sub(/#.*/, "") }
  NF { for (i = 2; i <= NF; i++) if ($i == tree) print $1 }' cmake/sanitized-tests.txt)

# CMAKE_ARGS holds several arguments.
# shellcheck disable=SC2086
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "-DFENWYR_SANITIZE=$sanitizers" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DFENWYR_BUILD_BENCHMARKS=OFF -DFENWYR_UNITY=ON ${CMAKE_ARGS:-} \
    "-DFENWYR_SANITIZE_OPT=${FENWYR_SANITIZE_OPT:--O0}" "-DFENWYR_FUZZ=$fuzz"
elif ! grep -q "^FENWYR_FUZZ:BOOL=$fuzz\$" "$dir/CMakeCache.txt"; then
  cmake -S . -B "$dir" "-DFENWYR_FUZZ=$fuzz"
fi
targets=("${tests[@]}")
if [ "$fuzz" = ON ]; then targets+=(fenwyr_fuzz_targets); fi
cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"
if [ "$mode" = test ]; then
  labels=$(IFS='|'; echo "${tests[*]}")
  # Their cases wait on peers and deadlines more than they compute: two beyond the cores keep a
  # small machine's CPU busy (a third less time on two cores).
  cd "$dir" && ctest --output-on-failure -j "$((JOBS + 2))" -L "^($labels)\$"
fi
