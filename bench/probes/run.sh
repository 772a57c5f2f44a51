#!/bin/sh
# The computer-status aggregate on this machine, all 29 probes, 20 runs after a first one, against
# its budget (400 ms of wall time and 60 ms of the client's CPU at the median), beside `inxi -Fz`
# and `neofetch` (Debian packages inxi and neofetch; skipped when missing) run 20 times each, then
# each probe alone.
# Usage: bench/probes/run.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
ninja -C "$build" fenwyr_probes_aggregate >/dev/null
set -- --runs 20 --root "$here/../.." --budget 400,60
command -v inxi >/dev/null && set -- "$@" --reference "inxi -Fz"
command -v neofetch >/dev/null && set -- "$@" --reference "neofetch"
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/probes/fenwyr_probes_aggregate" "$@" --per-probe yes
