#!/usr/bin/env bash
# A long session replayed into the diagnosis view in Chromium: the real client in browser mode,
# the fake service sending the session's frames. Prints the longest main-thread task after the
# view attached, the time the page spends per text piece, and the page's heap after the end.
#   bench/session-view/run.sh [BUILD_DIR]     (BUILD_DIR defaults to build)
# TEXTS and TOOLS set the size of the session (5000 and 500), PACE_MS a pause after every tenth
# piece (none); PROFILE=FILE writes a CPU profile
# of the page over the session (a .cpuprofile for the browser's developer tools). Exits 1 when a
# main-thread task after the attach took over LONG_TASK_BUDGET_MS (50).
# BENCH_SCRIPT runs another page script with the same set-up (bench/history-list uses it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$root/build}")
export FENWYR_CLIENT=$build/fenwyr
export FENWYR_CHROMIUM=${FENWYR_CHROMIUM:-$(command -v chromium)}
export FENWYR_PEER_DIR=$root/tests/peer
export FENWYR_GEN_ES=$build/gen/es
uptime
exec node "${BENCH_SCRIPT:-$here/replay.mjs}"
