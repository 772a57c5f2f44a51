#!/usr/bin/env bash
# A command's cost through the real client in each way runs are kept together: with a cgroup each,
# and without (the client started where no cgroup can be made: a mount namespace whose cgroup
# folder is an empty tmpfs, so each run gets its reaper, first of a PID namespace where this user
# may make one), beside a bare fork and exec of the same program. Prints per mode the median wall
# time of a command, the client's CPU and its children's per command, and the ratio of the
# no-cgroup mode to the cgroup mode (goal: at most 1.3).
#   bench/procx-modes/run.sh [BUILD_DIR] [CLIENT]   (RUNS commands a mode, 200; needs root for the
#   mount namespace, and tests/peer/node_modules)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$root/build}")
client=$(realpath "${2:-$build/fenwyr}")
export FENWYR_PEER_DIR=$root/tests/peer
export FENWYR_GEN_ES=$build/gen/es
export RUNS=${RUNS:-200}
echo "machine: $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg); client $client"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'one\ntwo\nthree\n' >"$tmp/lines.txt"
python3 - "$tmp/lines.txt" <<'PY'
import json, os, sys, time
path = sys.argv[1]
argv = ["wc", "-l", path]
wc = "/usr/bin/wc"
def one():
    began = time.perf_counter()
    pid = os.posix_spawn(wc, argv, os.environ, file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    os.waitpid(pid, 0)
    return (time.perf_counter() - began) * 1000
for _ in range(20): one()
runs = int(os.environ["RUNS"])
t0 = os.times()
times = sorted(one() for _ in range(runs))
t1 = os.times()
print(json.dumps({"mode": "bare fork+exec", "runs": runs, "median_ms": round(times[runs // 2], 2),
                  "children_cpu_ms": round((t1.children_user + t1.children_system - t0.children_user - t0.children_system) * 1000 / runs, 2)}))
PY

cgroup=$(node "$here/commands.mjs" cgroup "$client")
echo "$cgroup"
# Where no cgroup can be made: the client's own mount namespace hides the cgroup folder.
nocgroup=$(WRAP='["unshare","-m","--propagation","private","sh","-c","mount -t tmpfs none /sys/fs/cgroup && exec \"$0\" \"$@\""]' \
  node "$here/commands.mjs" no-cgroup "$client")
echo "$nocgroup"
node -e '
const [a, b] = process.argv.slice(1).map((s) => JSON.parse(s));
const r = (k) => (b[k] / a[k]).toFixed(2);
console.log(`no-cgroup (${b.containment}) / cgroup: wall ${r("median_ms")}x, client CPU ${r("client_cpu_ms")}x, children CPU ${r("children_cpu_ms")}x`);
' "$cgroup" "$nocgroup"
