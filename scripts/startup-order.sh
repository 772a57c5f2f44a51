#!/usr/bin/env bash
# Regenerates cmake/startup-order.txt, the code the client's start runs, which its link lays out
# side by side (cmake/StartupOrder.cmake): the functions the main process executes from its start
# until its first window has loaded its page and settled, traced by callgrind on a virtual display
# (a second run, as bench/startup/run.sh measures it), each named by the input section that holds
# it in the build's link map.
#   scripts/startup-order.sh [BUILD_DIR] [SECONDS]    (BUILD_DIR defaults to build, SECONDS to 90:
#                                                     the traced run is some fifty times slower)
# Needs valgrind and xvfb-run. Run it after changes to what start-up does; a stale list still
# links, only the functions it no longer names are laid out as without it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
secs=${2:-90}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build" "$secs"
fi
command -v valgrind >/dev/null || { echo "startup-order: valgrind is missing (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ninja -C "$build" fenwyr >/dev/null

# The executable linked again, with a map and in the default layout (callgrind names no function
# in a code section of another name than .text), beside the desktop module it loads.
# Of the last command, only the linker's part: the steps after it (the module's section) work on
# the build's own executable.
link=$(ninja -C "$build" -t commands fenwyr | tail -n 1 | sed 's/ && /\n/g' | grep -m1 -e ' -o fenwyr ')
link=$(sed -E 's/ -Wl,-T,[^ ]*startup-order\.ld//' <<<"$link")
(cd "$build" && eval "${link/ -o fenwyr / -o $work/fenwyr } -Wl,-Map=$work/fenwyr.map")
cp "$build"/fenwyr-desktop.so "$work/"
# The interface's files, which the executable reads from a section of its own (cmake/Embed.cmake).
objcopy --add-section .fenwyr_interface="$build"/internal/app/fenwyr_app_assets.blob \
  --set-section-flags .fenwyr_interface=noload,readonly "$work/fenwyr"
exe=$work/fenwyr

export XDG_CONFIG_HOME=$work/config
unset AppData
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
# The first run creates the data directory.
"$exe" >/dev/null 2>&1 &
pid=$!
sleep 5
kill "$pid"
wait "$pid" || true
valgrind --tool=callgrind --callgrind-out-file="$work/trace.%p" --demangle=no \
  --compress-strings=no --dump-instr=no "$exe" >/dev/null 2>"$work/valgrind.log" &
pid=$!
sleep "$secs"
kill "$pid"
wait "$pid" || true
[ -s "$work/trace.$pid" ] || { cat "$work/valgrind.log" >&2; exit 1; }
nm --defined-only "$exe" >"$work/fenwyr.nm"

node - "$exe" "$work/trace.$pid" "$work/fenwyr.nm" "$work/fenwyr.map" \
  >"$work/startup-order.txt" <<'JS'
const fs = require('fs');
const path = require('path');
const [exe, trace, nmFile, mapFile] = process.argv.slice(2);

// Functions of the executable the trace ran, and the C runtime's start code, which callgrind
// names after what it calls or by address.
const ran = new Set(['_start', 'frame_dummy']);
const addresses = [];
let object = '';
for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
  if (line.startsWith('ob=')) object = line.slice(3);
  if (!line.startsWith('fn=') || object !== exe) continue;
  const name = line.slice(3);
  if (/^0x[0-9a-f]+$/.test(name)) addresses.push(parseInt(name, 16));
  else ran.add(name);
}
if (ran.size < 100) {
  console.error(`startup-order: the traced run ended early (${ran.size} functions ran)`);
  process.exit(1);
}

// Their addresses; local names may repeat across objects, and all of them are taken.
for (const line of fs.readFileSync(nmFile, 'utf8').split('\n')) {
  const m = /^([0-9a-f]+) [tTwWi] (\S+)$/.exec(line);
  if (m && ran.has(m[2])) addresses.push(parseInt(m[1], 16));
}

// Input sections of the code: [address, size, linker script pattern].
const sections = [];
let output = '';
let pending = null;
for (const line of fs.readFileSync(mapFile, 'utf8').split('\n')) {
  const out = /^(\.\S+)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+)?\s*$/.exec(line);
  if (out) { output = out[1]; continue; }
  const named = /^ (\.\S+)\s*$/.exec(line);
  if (named) { pending = named[1]; continue; }
  const input = /^ (\.\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (\S.*)$/.exec(line);
  const name = input && (input[1] || pending);
  pending = null;
  if (!input || !name || !output.startsWith('.text')) continue;
  const size = parseInt(input[3], 16);
  if (size === 0) continue;
  // One function's own section is named by it; a file's shared one by the file.
  let pattern;
  if (/^\.text\.(?!(unlikely|startup|hot|exit)$)./.test(name)) {
    pattern = `*(${name})`;
  } else {
    const member = /^(.*)\((.*)\)$/.exec(input[4]);
    const file = member ? `${path.basename(member[1])}:${member[2]}` : path.basename(input[4]);
    pattern = `*${file}(${name})`;
  }
  sections.push([parseInt(input[2], 16), size, pattern]);
}
sections.sort((a, b) => a[0] - b[0]);

const hot = new Map();
for (const address of addresses) {
  let lo = 0, hi = sections.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (sections[mid][0] <= address) lo = mid; else hi = mid - 1;
  }
  const s = sections[lo];
  if (s && s[0] <= address && address < s[0] + s[1]) hot.set(s[0], s);
}
const rows = [...hot.values()].sort((a, b) => a[0] - b[0]);
const bytes = rows.reduce((n, s) => n + s[1], 0);
console.log('# The code the client runs at start, laid out together by the link; regenerated by');
console.log('# scripts/startup-order.sh (do not edit). One input section pattern a line.');
for (const pattern of new Set(rows.map((s) => s[2]))) console.log(pattern);
console.error(`startup-order: ${rows.length} sections, ${(bytes / 1024).toFixed(0)} KiB of code ` +
  `(${ran.size} functions ran)`);
JS
mv "$work/startup-order.txt" "$root/cmake/startup-order.txt"
