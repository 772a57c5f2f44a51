#!/usr/bin/env bash
# Starts the real client and stops it with SIGTERM, expecting a clean exit.
#   smoke_test.sh desktop FENWYR   (on an X display): the main window appears, titled "Fenwyr"
#   smoke_test.sh browser FENWYR   (no display): the one address line, the page and a bridge call
set -euo pipefail
mode=$1
exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config
unset AppData
# The web process sandbox cannot start as root (CI containers); tests only.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

stop() {
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "fenwyr exited with $rc"; cat "$work/err"; exit 1
  fi
}

case "$mode" in
  desktop)
    "$exe" >"$work/out" 2>"$work/err" &
    pid=$!
    # No signal tells us the window is mapped: poll for it, for at most 30 s.
    found=""
    for _ in $(seq 150); do
      for id in $(xdotool search --onlyvisible --name '^Fenwyr$' 2>/dev/null || true); do
        if [ "$(xdotool getwindowname "$id")" = "Fenwyr" ]; then found=$id; fi
      done
      [ -n "$found" ] && break
      kill -0 "$pid" 2>/dev/null || { echo "fenwyr died"; cat "$work/err"; exit 1; }
      sleep 0.2
    done
    [ -n "$found" ] || { echo "no window titled Fenwyr"; cat "$work/err"; exit 1; }
    geometry=$(xdotool getwindowgeometry "$found" | sed -n 's/.*Geometry: //p')
    [ "$geometry" = "1280x800" ] || { echo "window is $geometry, not 1280x800"; exit 1; }
    stop
    ;;
  browser)
    env -u DISPLAY -u WAYLAND_DISPLAY "$exe" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 100); do
      [ -s "$work/out" ] && break
      sleep 0.1
    done
    line=$(head -n 1 "$work/out")
    re='^Fenwyr interface: http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})$'
    [[ "$line" =~ $re ]] || { echo "unexpected line: $line"; cat "$work/err"; exit 1; }
    port=${BASH_REMATCH[1]}
    token=${BASH_REMATCH[2]}
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")
    [ "$code" = 200 ] || { echo "GET / gave $code"; exit 1; }
    reply=$(curl -s -H "X-Fenwyr-Token: $token" -H 'Content-Type: application/json' \
      -d '{"id":0,"args":[]}' "http://127.0.0.1:$port/_bridge/call")
    [ "$reply" = '{"error":"unknown bound method id 0"}' ] || { echo "call gave $reply"; exit 1; }
    stop
    [ "$(wc -l <"$work/out")" -eq 1 ] || { echo "more than one line on stdout"; cat "$work/out"; exit 1; }
    ;;
esac
echo "ok"
