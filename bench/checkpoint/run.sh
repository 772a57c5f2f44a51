#!/bin/sh
# A command's checkpoint beside git's commit of the same tree (10,000 files, about 100 MB), five
# pairs of each kind, with the machine's load before and after.
# Usage: bench/checkpoint/run.sh [build-dir] [rounds] [future]
# With future=1 the files' modification times lie a day ahead of the clock.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
ninja -C "$build" fenwyr_checkpoint_bench >/dev/null
echo "machine: $(nproc) processors, $(git --version), load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/checkpoint/fenwyr_checkpoint_bench" --rounds "${2:-5}" --future "${3:-0}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
