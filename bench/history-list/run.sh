#!/usr/bin/env bash
# Home and "View all" over a long history in Chromium: the real client in browser mode, the
# history put in through the client's import. Prints the time from each click to the first
# session row and the longest main-thread task meanwhile, the first "View all" after a page load
# apart from later ones.
#   bench/history-list/run.sh [BUILD_DIR]     (BUILD_DIR defaults to build)
# SESSIONS sets the size of the history (10000), ROUNDS the number of visits (5); PROFILE=FILE
# writes a CPU profile of the page over the later visits, TRACE=FILE a performance trace of the
# first "View all" after a load.
# The set-up is the session view bench's: only the page script differs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BENCH_SCRIPT=$here/list.mjs exec "$here/../session-view/run.sh" "$@"
