#!/usr/bin/env bash
# The update download, measured on loopback against the node feed server:
#  1. real builds of the client, v1, v2 (one small change in the code of one source file) and v3
#     (one error text of that file made longer): the bytes fetched to go from v1 to each, against
#     a compressed full download (zstd -19 of it, and the sum of the feed's own blocks) and against
#     `zstd --patch-from` of the same pair, and whether the edit meets the goal of fetching at most
#     half of the compressed full download (measured on a 19.5 MB stripped client: the error text
#     fetched 34.8% and meets it, in 5 of 15 chunks, each object's strings behind an anchor of
#     their own (cmake/text-anchor.h; merged across objects, they fetched 84.0% of a 19.0 MB one);
#     the code edit 47.0% (60.9% then) and meets it too: the build ID and the version (a note
#     beside it, main.cc), the edited object's code, cold code and read-only data, the unwind
#     tables and their index are in 6 chunks of 15; with the version among the strings, in a
#     chunk of its own, the code edit fetched 50.8% and the error text 44.3%);
#  2. a synthetic artifact with 1% of it changed in one run: the bytes fetched;
#  3. a full download killed (SIGKILL) 20 times at random points: it still ends with the right
#     bytes, and what crossed the network against what was needed;
#  4. one byte of one cached chunk damaged: what the next download fetches.
# Not run by CI. Usage:
#   bench/selfupdate/run.sh [build-dir]
# The build directory holds tools/updatefeed/fenwyr-updatefeed and
# bench/selfupdate/fenwyr_selfupdate_fetch (ninja fenwyr-updatefeed fenwyr_selfupdate_fetch).
# WORK (default: a new folder under /tmp) keeps the two client builds between runs (the source is
# taken from git HEAD; the builds are CI's configuration: no debug information, then stripped as
# a package would ship them). JOBS (default 4) builds them. SYNTH_MIB (default 64) sizes the
# synthetic artifact.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
feedtool=$build/tools/updatefeed/fenwyr-updatefeed
fetch=$build/bench/selfupdate/fenwyr_selfupdate_fetch
server=$repo/internal/update/selfupdate/testdata/feed-server.mjs
work=${WORK:-$(mktemp -d /tmp/fenwyr-selfupdate-bench-XXXXXX)}
jobs=${JOBS:-4}
synth_mib=${SYNTH_MIB:-64}
for tool in "$feedtool" "$fetch"; do
  [ -x "$tool" ] || { echo "missing $tool: ninja -C $build fenwyr-updatefeed fenwyr_selfupdate_fetch" >&2; exit 2; }
done
mkdir -p "$work"
echo "work folder: $work"

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=
}
trap stop_server EXIT
start_server() { # feed dir
  stop_server
  node "$server" "$1" > "$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^PORT ' "$work/server.out" 2>/dev/null && break
    sleep 0.05
  done
  port=$(sed -n 's/^PORT //p' "$work/server.out")
  base=http://127.0.0.1:$port
}
control() { curl -sf -X POST -H 'Content-Type: application/json' --data "$2" "$base/__control/$1" >/dev/null; }
# Body bytes the server sent for chunks, and how many chunk requests, since the last reset.
served() {
  curl -sf "$base/__control/log" | node -e '
    let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
      const r = JSON.parse(s).requests.filter((q) => q.path.includes("/chunks/"));
      console.log(r.reduce((a, q) => a + q.bytes, 0), r.length);
    });'
}
size() { stat -c %s "$1"; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f%%", 100 * a / b }'; }

openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/key.pub.pem"

# ---- 1. two real builds ----------------------------------------------------------------------
clients=$work/clients
mkdir -p "$clients"
# The small change: one more check in one function of the HTTP helpers.
edit_v2() {
  sed -i 's|^bool ValidMethod(std::string_view m) {$|&\n  if (m.size() > 32) return false;|' \
    "$1/internal/utils/httpx/httpx.cc"
  grep -q 'm.size() > 32' "$1/internal/utils/httpx/httpx.cc"
}
# The other: one error text of the same file made longer, which moves the merged strings after it.
edit_v3() {
  sed -i 's|"httpx: invalid connect rpc base url"|"httpx: invalid connect rpc base url given"|' \
    "$1/internal/utils/httpx/httpx.cc"
  grep -q 'base url given"' "$1/internal/utils/httpx/httpx.cc"
}
build_client() { # name version edit(no/v2/v3) folder
  local src=$work/src-$4 tree=$work/tree-$4
  rm -rf "$src" "$tree"
  mkdir -p "$src"
  git -C "$repo" archive HEAD | tar -x -C "$src"
  # The checkout's npm packages, borrowed: the copy's package files are dated back so that the
  # build never runs `npm ci` into them.
  local modules
  while IFS= read -r modules; do
    ln -s "$repo/$modules" "$src/$modules"
    touch -d @0 "$src/$(dirname "$modules")"/package*.json
  done < <(cd "$repo" && find . -maxdepth 3 -name node_modules -prune \( -type d -o -type l \) -printf '%P\n')
  if [ "$3" != no ]; then "edit_$3" "$src"; fi
  # The tests are configured (not built): the tree's lists expect them.
  cmake -S "$src" -B "$tree" -G Ninja -DFENWYR_BUILD_BENCHMARKS=OFF \
    -DFENWYR_DEBUG_INFO=OFF -DFENWYR_VERSION="$2" > "$work/cmake-$1.log"
  if ninja -C "$tree" -n -v fenwyr | grep -q -- ' ci --no-audit'; then
    echo "the build would reinstall the npm packages of $repo/frontend: run scripts/deps.sh first" >&2
    exit 1
  fi
  ninja -C "$tree" -j "$jobs" fenwyr > "$work/ninja-$1.log"
  strip -o "$clients/$1" "$tree/fenwyr"
  rm -rf "$src" "$tree"
}
if [ ! -f "$clients/v3" ]; then
  echo "building v1 (1.0.0), v1 again, v2 (1.0.1) and v3 (1.0.2) of the client ..."
  # v2 and v3 in v1's folders (ccache gives them all but the changed source); the second v1
  # elsewhere, to see that where a build is made does not change its bytes.
  build_client v1 1.0.0 no a
  if [ "${REPRO:-1}" = 1 ]; then build_client v1-again 1.0.0 no elsewhere; fi
  build_client v2 1.0.1 v2 a
  build_client v3 1.0.2 v3 a
fi
v1=$clients/v1
v2=$clients/v2
if [ ! -f "$clients/v1-again" ]; then
  same="not built (REPRO=0)"
elif cmp -s "$v1" "$clients/v1-again"; then
  same=identical
else
  same="DIFFERENT ($( (cmp -l "$v1" "$clients/v1-again" || true) | wc -l) bytes)"
fi
echo "v1 built twice from the same source in other folders: $same"

# The bytes fetched from v1 to one release built after it, and how they compare.
measure_edit() { # client version what
  local next=$clients/$1 feed=$work/feed-client inst=$work/install-client
  rm -rf "$feed" "$inst"
  "$feedtool" --feed "$feed" --key "$work/key.pem" --artifact "$v1" --version 1.0.0 --file-name fenwyr --no-channel --no-installer > /dev/null
  read -r _ next_chunks _ _ _ next_full < <("$feedtool" --feed "$feed" --key "$work/key.pem" --artifact "$next" --version "$2" --file-name fenwyr --no-installer)
  start_server "$feed"
  mkdir -p "$inst"
  cp "$v1" "$inst/fenwyr"
  control reset '{}'
  "$fetch" "$base" "$work/key.pub.pem" "$inst/fenwyr" "$inst/fenwyr.update-cas" 1.0.0 "$2" "$inst/fenwyr.new" > /dev/null
  cmp "$inst/fenwyr.new" "$next"
  read -r fetched requests < <(served)
  zstd19=$(zstd -19 -T1 --long=27 -c -q "$next" | wc -c)
  patch=$(zstd -19 -T1 --long=27 --patch-from="$v1" -c -q "$next" 2>/dev/null | wc -c)
  local verdict="meets the goal"
  if [ $((2 * fetched)) -gt "$zstd19" ]; then verdict="MISSES the goal"; fi
  echo
  echo "$3: v1 $(size "$v1") bytes, $1 $(size "$next") bytes in $next_chunks chunks"
  echo "  fetched v1 -> $1:               $fetched bytes in $requests chunks"
  echo "  full download, zstd -19:        $zstd19 bytes   (fetched is $(pct "$fetched" "$zstd19"): $verdict of at most 50%)"
  echo "  full download, the feed's blocks: $next_full bytes   (fetched is $(pct "$fetched" "$next_full"))"
  echo "  zstd -19 --patch-from v1:       $patch bytes   (fetched is $(pct "$fetched" "$patch") of it)"
}
measure_edit v2 1.0.1 "a code edit"
measure_edit v3 1.0.2 "an error text made longer"

# ---- 2. a 1% contiguous change of a synthetic artifact -------------------------------------------
synth=$work/synth
rm -rf "$synth"
mkdir -p "$synth"
total=$((synth_mib * 1024 * 1024))
change=$((total / 100))
# Pseudo-random bytes, the same on every run: AES-CTR of zeros under a fixed key.
stream() { # key bytes
  head -c "$2" < <(openssl enc -aes-128-ctr -K "$1" -iv 0 -nosalt -in /dev/zero 2>/dev/null)
}
stream 000102030405060708090a0b0c0d0e0f "$total" > "$synth/a"
cp "$synth/a" "$synth/b"
stream 0f0e0d0c0b0a09080706050403020100 "$change" |
  dd of="$synth/b" bs=64K seek=$((total / 2)) oflag=seek_bytes conv=notrunc status=none
feed=$work/feed-synth
rm -rf "$feed"
"$feedtool" --feed "$feed" --key "$work/key.pem" --artifact "$synth/a" --version 3.0.0 --file-name fenwyr --no-channel --no-installer > /dev/null
read -r _ synth_chunks _ _ _ synth_full < <("$feedtool" --feed "$feed" --key "$work/key.pem" --artifact "$synth/b" --version 3.0.1 --file-name fenwyr --no-installer)
start_server "$feed"
cp "$synth/a" "$synth/fenwyr"
control reset '{}'
"$fetch" "$base" "$work/key.pub.pem" "$synth/fenwyr" "$synth/cas-edit" 3.0.0 3.0.1 "$synth/fenwyr.new" > /dev/null
cmp "$synth/fenwyr.new" "$synth/b"
rm -f "$synth/fenwyr.new"
read -r fetched requests < <(served)
echo
echo "synthetic: $total bytes in $synth_chunks chunks, $change bytes (1%) changed in one run"
echo "  fetched at the middle: $fetched bytes in $requests chunks = 1% + $(awk -v f="$fetched" -v c="$change" 'BEGIN { printf "%.2f", (f - c) / 1048576 }') MiB (goal: 1% + 2 chunks of 1 MiB on average)"
# The same 1% change at ten places: how many chunks each touches, from the chunk lists alone
# (the client fetches exactly the chunks the list of the new file has and the old one lacks).
"$feedtool" --chunks "$synth/a" | awk '{ print $3 }' | sort > "$synth/a.hashes"
worst=0
sum=0
for k in $(seq 0 9); do
  at=$(( (total / 10) * k + total / 20 ))
  cp "$synth/a" "$synth/c"
  stream 0f0e0d0c0b0a09080706050403020100 "$change" |
    dd of="$synth/c" bs=64K seek="$at" oflag=seek_bytes conv=notrunc status=none
  read -r bytes count < <("$feedtool" --chunks "$synth/c" | sort -k3 |
    join -1 3 -2 1 -v 1 - "$synth/a.hashes" | awk '{ b += $3; n++ } END { print b, n }')
  sum=$((sum + bytes))
  if [ "$bytes" -gt "$worst" ]; then worst=$bytes; fi
  echo "  at $at: $count chunks, $bytes bytes"
done
rm -f "$synth/c"
echo "  over ten places: on average 1% + $(awk -v s="$sum" -v c="$change" 'BEGIN { printf "%.2f", (s / 10 - c) / 1048576 }') MiB, at worst 1% + $(awk -v w="$worst" -v c="$change" 'BEGIN { printf "%.2f", (w - c) / 1048576 }') MiB"

# ---- 3. killed 20 times ----------------------------------------------------------------------------
# A full download (the installed file is no release), the server pacing each body at 1 MiB/s.
echo unrelated > "$synth/other"
control reset '{}'
control faults '{"rules": [], "rate": 1048576}'
kills=0
runs=0
while :; do
  runs=$((runs + 1))
  "$fetch" "$base" "$work/key.pub.pem" "$synth/other" "$synth/cas-kill" 3.0.0 3.0.1 "$synth/fenwyr.new" > /dev/null 2>&1 &
  pid=$!
  if [ "$kills" -lt 20 ]; then
    sleep "0.$((RANDOM % 4 + 1))"
    if kill -KILL "$pid" 2>/dev/null; then kills=$((kills + 1)); fi
  fi
  if wait "$pid" 2>/dev/null; then break; fi
done
cmp "$synth/fenwyr.new" "$synth/b"
read -r fetched requests < <(served)
echo
echo "killed $kills times in $runs runs, then finished with the right bytes"
echo "  sent for chunks: $fetched bytes in $requests requests, needed $synth_full ($(awk -v f="$fetched" -v n="$synth_full" 'BEGIN { printf "%.3f", f / n }')x)"

# ---- 4. one damaged byte in the cache ------------------------------------------------------------
control faults '{"rules": []}'
control reset '{}'
block=$(find "$synth/cas-kill" -name '*.zst' | sort | sed -n 5p)
printf '\xff' | dd of="$block" bs=1 seek=1000 conv=notrunc status=none
rm -f "$synth/fenwyr.new"
"$fetch" "$base" "$work/key.pub.pem" "$synth/other" "$synth/cas-kill" 3.0.0 3.0.1 "$synth/fenwyr.new" > /dev/null
cmp "$synth/fenwyr.new" "$synth/b"
read -r fetched requests < <(served)
echo
echo "one byte of one cached chunk damaged: the next download fetched $requests chunk(s), $fetched bytes"
rm -rf "$synth"
