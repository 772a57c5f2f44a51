#!/usr/bin/env bash
# Runs each fuzz target of the ASan+UBSan tree (tests/fuzz; scripts/sanitized.sh builds them) for
# a given time, starting from its seed corpus (tests/fuzz/corpus/<target>):
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
# Targets run side by side, $JOBS at a time. The inputs each run finds go to a work folder of its
# own in the tree, never into the seed corpus; a crash, a leak, a timeout or a broken property
# fails the script and leaves the input that did it there ($dir/fuzz-work/<target>/crash-*).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ASAN_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}
seconds=${1:-60}
shift || true
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find tests/fuzz -maxdepth 1 -name 'fuzz_*.cc' -printf '%f\n' |
    sed 's/\.cc$//' | sort)
fi
# As the sanitized tests run: the JSON parser's recursion needs a deep stack.
ulimit -s 65536
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  export ASAN_SYMBOLIZER_PATH
fi
export dir seconds
run() {
  local target=$1 work="$dir/fuzz-work/$1" extra=()
  # Redaction's faults live in long texts (a scan window, a marker far from its end): it mutates
  # at any length from the first run instead of growing its inputs slowly from short seeds.
  case $target in fuzz_redact) extra=(-len_control=0) ;; esac
  rm -rf "$work" && mkdir -p "$work/corpus"
  if "$dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 "${extra[@]}" -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
    "tests/fuzz/corpus/$target" >"$work/log" 2>&1; then
    echo "fuzz.sh: $target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" |
      grep -o '[0-9]*$') runs"
  else
    echo "fuzz.sh: $target FAILED (input kept in $work):"
    tail -n 60 "$work/log"
    return 1
  fi
}
export -f run
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run "$1"' _ {}
