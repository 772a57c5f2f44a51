#!/bin/sh
# Runs a command on a virtual X display of its own: Xvfb picks a free display number itself
# (-displayfd). Runs side by side under "xvfb-run -a" may pick one number; the loser's server
# fails and its command meets the winner's display, whose cookie it lacks. The display does not
# reset when a reading closes the last connection.
#   xvfb.sh [--screen WxHxD] COMMAND...
set -eu
screen=640x480x24
if [ "${1:-}" = --screen ]; then
  screen=$2
  shift 2
fi
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/fd" 2>"$dir/log" &
xvfb=$!
if ! read -r n <"$dir/fd"; then
  echo "xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
unset WAYLAND_DISPLAY XDG_SESSION_TYPE XAUTHORITY
status=0
DISPLAY=":$n" "$@" || status=$?
exit "$status"
