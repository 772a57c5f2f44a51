#!/usr/bin/env bash
# Send to the first streamed text: the real client in browser mode, driven in Chromium, against the
# fake service answering the start at once. Prints each run's timeline split into the client's and
# the service's time, and the medians.
#   bench/first-text/run.sh [BUILD_DIR]     (BUILD_DIR defaults to build; RUNS sets the runs, 11)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$root/build}")
export FENWYR_CLIENT=$build/fenwyr
export FENWYR_CHROMIUM=${FENWYR_CHROMIUM:-$(command -v chromium)}
export FENWYR_PEER_DIR=$root/tests/peer
export FENWYR_GEN_ES=$build/gen/es
cat /proc/loadavg
exec node "$here/first-text.mjs"
