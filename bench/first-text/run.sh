#!/usr/bin/env bash
# Send to the first streamed text: the real client in browser mode, driven in Chromium, against the
# fake service answering the start at once. Prints each run's timeline split into the client's and
# the service's time, and the medians.
#   bench/first-text/run.sh [BUILD_DIR]     (BUILD_DIR defaults to build; RUNS sets the runs, 11;
#   TLS=1 has the service speak TLS, as the real one does)
# The set-up is the session view bench's: only the page script differs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BENCH_SCRIPT=$here/first-text.mjs exec "$here/../session-view/run.sh" "$@"
