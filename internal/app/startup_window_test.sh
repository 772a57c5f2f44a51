#!/usr/bin/env bash
# On a desktop, a client that cannot start says why in a message window and stays until the user
# closes it; the database is left as it was. Runs on an X display: $1 is the client.
set -uo pipefail
exe=$1
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$dir/stderr" >&2 2>/dev/null
  exit 1
}

mkdir -p "$dir/Fenwyr"
db=$dir/Fenwyr/fenwyr.db
# Sound, but with a view where a table must be: the schema cannot be brought up to date.
sqlite3 "$db" 'PRAGMA journal_mode=DELETE; CREATE VIEW preferences AS SELECT 1 AS x;' >/dev/null
before=$(sqlite3 "$db" .dump)

env -u WAYLAND_DISPLAY -u XDG_CONFIG_HOME -u FENWYR_BASE_URL HOME="$dir" AppData="$dir" \
  NO_AT_BRIDGE=1 "$exe" 2>"$dir/stderr" &
pid=$!

# The window's appearance is the signal; the search gives up after 30 s.
wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Fenwyr$' | head -n 1)
[ -n "$wid" ] || fail "no window named Fenwyr"
kill -0 "$pid" 2>/dev/null || fail "the client ended before the window was closed"
grep -q '^Fenwyr could not start: open db: ' "$dir/stderr" || fail "no reason printed"

# Escape on the window closes it, as its Close button would.
xdotool mousemove --window "$wid" 10 10 key Escape
timeout 30 tail --pid="$pid" -f /dev/null || fail "the client stayed after its window was closed"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 1 ] || fail "exit status $rc, want 1"
[ "$(sqlite3 "$db" .dump)" = "$before" ] || fail "the database was changed"
if ls "$dir/Fenwyr" | grep -q corrupted; then fail "the database was moved aside"; fi
echo "ok"
