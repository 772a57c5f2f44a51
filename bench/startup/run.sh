#!/usr/bin/env bash
# Start-up and memory of the client against a bare GTK + WebKitGTK window (bare_window.c) on a
# virtual display: milliseconds until the first top-level window is mapped, and the resident
# memory of the main process once it has settled; browser mode's idle memory on its own. The
# memory is also given against the bare window receiving one message from its page through a
# script message handler, the way the client's interface reaches it: WebKit then builds a
# JavaScript engine in the window's own process. Memory is given as resident (RSS) and
# proportional (PSS: each shared page divided among the processes that map it) set size of the
# main process, and as the PSS summed over the process tree (the main process and every process
# it started: WebKit's web and network processes). With BREAKDOWN=1, the main process's PSS of the
# last client run is set against the last bridged window's, by group of mappings, and each process
# of the tree against its counterpart.
#   bench/startup/run.sh [FENWYR] [RUNS]     (FENWYR defaults to build/fenwyr, RUNS to 20)
# Runs alternate between the two programs so that both see the same machine load; the load
# average is printed with the figures. On a busy machine, run it under `chrt -f 10` (root): the
# display server and both programs then get the processors when they need them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
exe=$(realpath "${1:-$root/build/fenwyr}")
runs=${2:-20}
mem_runs=${MEM_RUNS:-3}
settle_ms=${SETTLE_MS:-4000}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$exe" "$runs"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare_window" "$here/bare_window.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
cc -O2 -o "$work/mapwait" "$here/mapwait.c" $(pkg-config --cflags --libs x11)
printf '<!doctype html><title>bare</title><p>bare</p>\n' >"$work/page.html"
printf '<!doctype html><title>bare</title><p>bare</p><script>%s</script>\n' \
  'window.webkit.messageHandlers.bare.postMessage("{}")' >"$work/bridge.html"

export XDG_CONFIG_HOME=$work/config
unset AppData
# The web process sandbox cannot start as root (CI containers).
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi

bare=("$work/bare_window" "$work/page.html")
bridge=("$work/bare_window" --bridge "$work/bridge.html")
client=("$exe")

# Columns: milliseconds to map (or to the first line), resident KiB, CPU milliseconds until then.
measure() { "$work/mapwait" "$@" 2>>"$work/err" || { cat "$work/err" >&2; exit 1; }; }

# The first client run creates its data directory; neither program's first run is counted.
measure -- "${bare[@]}" >/dev/null
measure -- "${client[@]}" >/dev/null

for _ in $(seq "$runs"); do
  measure -- "${bare[@]}" >>"$work/bare.map"
  measure -- "${client[@]}" >>"$work/client.map"
done
# Columns of the .mem files: resident KiB, PSS KiB of the main process, PSS KiB of the tree.
mem() { cut -d' ' -f2,4,5; }
for _ in $(seq "$mem_runs"); do
  measure --settle "$settle_ms" --smaps "$work/bare.smaps" --tree "$work/bare.tree" -- "${bare[@]}" \
    | mem >>"$work/bare.mem"
  measure --settle "$settle_ms" --smaps "$work/bridge.smaps" --tree "$work/bridge.tree" \
    -- "${bridge[@]}" | mem >>"$work/bridge.mem"
  measure --settle "$settle_ms" --smaps "$work/client.smaps" --tree "$work/client.tree" \
    -- "${client[@]}" | mem >>"$work/client.mem"
  env -u DISPLAY "$work/mapwait" --no-window --settle "$settle_ms" -- "$exe" --browser \
    | mem >>"$work/browser.mem"
done

node - "$work" "$runs" "$mem_runs" <<'JS'
const fs = require('fs');
const [dir, runs, memRuns] = process.argv.slice(2);
const read = (f, col = 0) => fs.readFileSync(`${dir}/${f}`, 'utf8').trim().split('\n')
  .map((line) => Number(line.split(' ')[col]));
const median = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
const bm = read('bare.map'), cm = read('client.map');
const bc = read('bare.map', 2), cc = read('client.map', 2);
const bk = read('bare.mem'), ck = read('client.mem'), wk = read('browser.mem');
const rk = read('bridge.mem');
const f = (x) => x.toFixed(1);
console.log(`start-up to mapped window, ${runs} runs each (ms)`);
console.log(`  bare window   median ${f(median(bm))}  mean ${f(mean(bm))}  min ${f(Math.min(...bm))}`);
console.log(`  client        median ${f(median(cm))}  mean ${f(mean(cm))}  min ${f(Math.min(...cm))}`);
console.log(`  ratio         median ${(median(cm) / median(bm)).toFixed(3)}  mean ${(mean(cm) / mean(bm)).toFixed(3)}`);
console.log(`CPU time of the main process until mapped (ms)`);
console.log(`  bare window   median ${f(median(bc))}`);
console.log(`  client        median ${f(median(cc))}  ratio ${(median(cc) / median(bc)).toFixed(3)}`);
console.log(`resident memory of the main process after settling, median of ${memRuns} (MB)`);
const mb = (k) => (median(k) / 1024).toFixed(1);
console.log(`  bare window   ${mb(bk)}`);
console.log(`  with bridge   ${mb(rk)}`);
console.log(`  client        ${mb(ck)}  ratio ${(median(ck) / median(bk)).toFixed(3)}, ` +
  `to the bridged window ${(median(ck) / median(rk)).toFixed(3)}`);
console.log(`  browser mode  ${mb(wk)}`);
const ratios = (col, what) => {
  const [b, r, c] = [read('bare.mem', col), read('bridge.mem', col), read('client.mem', col)];
  console.log(`${what}, median of ${memRuns} (MB)`);
  console.log(`  bare window   ${mb(b)}`);
  console.log(`  with bridge   ${mb(r)}`);
  console.log(`  client        ${mb(c)}  ratio ${(median(c) / median(b)).toFixed(3)}, ` +
    `to the bridged window ${(median(c) / median(r)).toFixed(3)}`);
};
ratios(1, 'proportional memory (PSS) of the main process');
console.log(`  browser mode  ${mb(read('browser.mem', 1))}`);
ratios(2, 'proportional memory (PSS) of the process tree');
if (process.env.BREAKDOWN === '1') {
  // PSS KiB of the main process per group of mappings: a mapped file by its name and access (x
  // code, r read-only, w writable: relocated data), shared memory by kind, anonymous memory as
  // thread stacks (after a guard page), malloc's thread arenas (reserved in 64 MiB steps) or other.
  const byGroup = (file) => {
    const regions = [];
    for (const line of fs.readFileSync(`${dir}/${file}`, 'utf8').split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        regions.push({ start: parseInt(head[1], 16), end: parseInt(head[2], 16), perms: head[3],
          name: head[4].trim(), kib: {} });
        continue;
      }
      const field = /^(\w+):\s+(\d+) kB/.exec(line);
      if (field && regions.length) regions[regions.length - 1].kib[field[1]] = Number(field[2]);
    }
    const groups = new Map();
    regions.forEach((r, i) => {
      const prev = regions[i - 1], next = regions[i + 1];
      let key;
      if (r.name.includes('SYSV')) key = '[X shared image]';
      else if (r.name.startsWith('/memfd:')) key = `[memfd ${r.name.slice(7).split(' ')[0]}]`;
      else if (r.name.startsWith('/')) {
        const access = r.perms.includes('x') ? 'x' : r.perms.includes('w') ? 'w' : 'r';
        key = `${r.name.split('/').pop()} ${access}`;
      } else if (r.name) key = r.name;
      else if (r.perms === '---p') key = '[anon guard]';
      else if (prev && prev.perms === '---p' && prev.end === r.start && prev.end - prev.start <= 65536 &&
               r.end - r.start >= 1 << 20) key = '[thread stacks]';
      else if (next && next.perms === '---p' && next.start === r.end &&
               (next.end - r.start) % (64 << 20) === 0) key = '[malloc thread arenas]';
      else key = '[anon other]';
      const g = groups.get(key) || { Pss: 0, Pss_Anon: 0, Pss_File: 0, Pss_Shmem: 0, Rss: 0 };
      for (const k of Object.keys(g)) g[k] += r.kib[k] || 0;
      groups.set(key, g);
    });
    return groups;
  };
  const ref = byGroup('bridge.smaps'), client = byGroup('client.smaps');
  const total = (m) => [...m.values()].reduce((s, g) => s + g.Pss, 0);
  const rows = [...new Set([...ref.keys(), ...client.keys()])]
    .map((k) => [k, (ref.get(k) || {}).Pss || 0, (client.get(k) || {}).Pss || 0])
    .filter(([, r, c]) => Math.max(r, c) >= 64 || Math.abs(c - r) >= 64)
    .sort((a, b) => Math.abs(b[2] - b[1]) - Math.abs(a[2] - a[1]));
  console.log(`main process PSS by mapping, last runs (KiB): bridged window ${total(ref)}, ` +
    `client ${total(client)}; groups with 64 KiB or more`);
  console.log(`  ${'client'.padStart(7)} ${'bridged'.padStart(7)} ${'diff'.padStart(7)}`);
  for (const [k, r, c] of rows) {
    console.log(`  ${String(c).padStart(7)} ${String(r).padStart(7)} ${String(c - r).padStart(7)}  ${k}`);
  }
  // The last runs' trees, process by process (by name; the main process first).
  const tree = (file) => fs.readFileSync(`${dir}/${file}`, 'utf8').trim().split('\n')
    .map((line) => { const [pid, name, ...kv] = line.split(' ');
      return { pid, name, ...Object.fromEntries(kv.map((x) => x.split('=')).map(([k, v]) => [k, Number(v)])) }; });
  const fields = ['Pss', 'Pss_Anon', 'Pss_File', 'Pss_Shmem', 'Rss'];
  console.log(`last runs' process trees, KiB: ${fields.join(' ')}`);
  for (const [label, file] of [['bare window', 'bare.tree'], ['with bridge', 'bridge.tree'], ['client', 'client.tree']]) {
    console.log(`  ${label}`);
    for (const p of tree(file)) {
      console.log(`    ${p.name.padEnd(16)} ${fields.map((k) => String(p[k]).padStart(7)).join(' ')}`);
    }
  }
}
JS
echo "load: $(uptime | sed 's/.*load average: //')"
