#!/bin/sh
# Runs a screen reader test in a D-Bus session and an X display of its own. The accessibility bus
# puts its socket under the runtime directory, so each run gets its own, or parallel runs would
# meet on one bus.
set -eu
runtime=$(mktemp -d /tmp/fenwyr-a11y-XXXXXX)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
dbus-run-session -- "$(dirname "$0")/../../../tests/support/xvfb.sh" --screen 1280x1024x24 "$@"
