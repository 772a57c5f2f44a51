#!/usr/bin/env bash
# 1,000 sequential tools/call round trips of server-everything's echo, over stdio and streamable
# HTTP: our client (internal/mcp/mcp_benchmark.cc) against the official TypeScript SDK's client
# (tests/mcp-peer/bench-client.mjs) on the same server, alternating, ROUNDS times. Prints each
# side's median microseconds per call and their ratio.
# Usage: bench/mcp/run.sh [build-dir] (ROUNDS=5 by default; needs tests/mcp-peer/node_modules)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=${1:-$root/build}
rounds=${ROUNDS:-5}
peer=$root/tests/mcp-peer
node=$(command -v node)
everything=$peer/node_modules/@modelcontextprotocol/server-everything/dist/index.js
bench=$build/internal/mcp/fenwyr_mcp_benchmark

log=$(mktemp)
"$node" "$peer/everything-http.mjs" > "$log" 2>/dev/null &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 100); do grep -q '^PORT ' "$log" && break; sleep 0.1; done
url="http://127.0.0.1:$(sed -n 's/^PORT //p' "$log")/mcp"

ours() {  # kind -> microseconds per call
  FENWYR_MCP_BENCH_NODE=$node FENWYR_MCP_BENCH_EVERYTHING=$everything FENWYR_MCP_BENCH_URL=$url \
    "$bench" --benchmark_filter="^BM_Echo$1/" --benchmark_format=json 2>/dev/null |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const b=JSON.parse(s).benchmarks[0];if(b.error_occurred)throw new Error(b.error_message);console.log(b.real_time.toFixed(1))})'
}
theirs() {
  if [ "$1" = Stdio ]; then
    "$node" "$peer/bench-client.mjs" stdio 1000 "$node" "$everything"
  else
    "$node" "$peer/bench-client.mjs" http 1000 "$url"
  fi
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for kind in Stdio Http; do
  o=(); t=()
  for _ in $(seq "$rounds"); do
    o+=("$(ours $kind)")
    t+=("$(theirs $kind)")
  done
  om=$(printf '%s\n' "${o[@]}" | median)
  tm=$(printf '%s\n' "${t[@]}" | median)
  printf '%-6s ours %8s us/call  sdk %8s us/call  ratio %s   (ours: %s; sdk: %s)\n' "$kind" "$om" "$tm" \
    "$(awk -v a="$om" -v b="$tm" 'BEGIN {printf "%.2f", a / b}')" "${o[*]}" "${t[*]}"
done
