#!/bin/sh
# Runs a command on a virtual X display of its own: Xvfb picks a free display number itself
# (-displayfd), so that runs side by side never share one (as "xvfb-run -a" may), and it does
# not reset when a reading closes the last connection.
#   xvfb.sh COMMAND...
set -eu
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3>"$dir/fd" 2>/dev/null &
xvfb=$!
read -r n <"$dir/fd"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE XAUTHORITY
DISPLAY=":$n" "$@"
