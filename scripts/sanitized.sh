#!/usr/bin/env bash
# Builds a sanitized tree, and with `test` runs its tests too:
#   scripts/sanitized.sh build|test asan|tsan
# Each sanitizer builds the tree again in a directory of its own, so each runs over the packages
# where it finds the most for its build time: the whole tree under both would triple the run.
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
    # AddressSanitizer and UBSan over the packages that parse, store and carry outside input;
    # they share most of their libraries, so each adds little to the build.
    dir=${ASAN_DIR:-build-asan}
    sanitizers="address;undefined"
    tests=(fenwyr_base_test fenwyr_storage_test fenwyr_connect_test fenwyr_crypto_test
      fenwyr_shared_crypto_test fenwyr_protocanon_test fenwyr_events_test fenwyr_logx_test
      fenwyr_filex_test fenwyr_httpx_test fenwyr_loophttp_test fenwyr_auth_test
      fenwyr_historysvc_test fenwyr_projectsvc_test fenwyr_storagesvc_test fenwyr_redact_test
      fenwyr_pathguard_test fenwyr_patch_test fenwyr_toolpolicy_test fenwyr_errcodes_test
      fenwyr_updatefeed_test fenwyr_updatechunks_test fenwyr_mcp_test fenwyr_probes_test
      fenwyr_checkpoint_test fenwyr_agentsvc_danger_test
      fenwyr_mcpsvc_test fenwyr_selfupdate_test fenwyr_hooks_test fenwyr_hooksvc_test
      fenwyr_updater_test)
    # Instrumented frames are several times larger: the JSON tests nest 10,000 levels deep.
    ulimit -s 65536
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  tsan)
    # ThreadSanitizer over the test executables whose cases run threads: it reports only where
    # two threads meet, and its build is the costliest of the run, so single-threaded cases stay
    # out.
    dir=${TSAN_DIR:-build-tsan}
    sanitizers=thread
    tests=(fenwyr_agentsvc_threads_test fenwyr_agentsvc_transport_test fenwyr_agentsvc_live_test
      fenwyr_agentsvc_gate_test
      fenwyr_app_windows_test fenwyr_loophttp_test fenwyr_auth_test fenwyr_mcp_test
      fenwyr_probes_test fenwyr_scheduledsvc_test fenwyr_mcpsvc_test fenwyr_selfupdate_test
      fenwyr_hooks_test fenwyr_hooksvc_test fenwyr_updatersvc_test fenwyr_checkpoint_test)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ;;
  *)
    echo "usage: $0 build|test asan|tsan" >&2
    exit 2
    ;;
esac

# CMAKE_ARGS holds several arguments.
# shellcheck disable=SC2086
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "-DFENWYR_SANITIZE=$sanitizers" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DFENWYR_BUILD_BENCHMARKS=OFF -DFENWYR_UNITY=ON ${CMAKE_ARGS:-} \
    "-DFENWYR_SANITIZE_OPT=${FENWYR_SANITIZE_OPT:--O0}"
fi
cmake --build "$dir" -j "$JOBS" --target "${tests[@]}"
if [ "$mode" = test ]; then
  labels=$(IFS='|'; echo "${tests[*]}")
  cd "$dir" && ctest --output-on-failure -j "$JOBS" -L "^($labels)\$"
fi
