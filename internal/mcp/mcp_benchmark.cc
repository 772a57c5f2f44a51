// Sequential tools/call round trips of server-everything's echo tool, over stdio and over
// streamable HTTP. bench/mcp/run.sh runs these beside the official TypeScript SDK's client on the
// same server: FENWYR_MCP_BENCH_NODE and FENWYR_MCP_BENCH_EVERYTHING name the program that the
// stdio case starts, FENWYR_MCP_BENCH_URL the HTTP server's endpoint.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "internal/mcp/mcp.h"

namespace fenwyr::mcp {
namespace {

void Echo(benchmark::State& state, const ServerParams& params) {
  auto conn = Connect(base::Context::Background(), params);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = conn->client->CallTool(base::Context::Background(), "echo", R"({"message":"ping"})");
    if (!r || r->is_error) {
      state.SkipWithError(r ? "echo failed" : r.error().message().c_str());
      break;
    }
  }
  (void)conn->client->Close();
}

void BM_EchoStdio(benchmark::State& state) {
  const char* node = std::getenv("FENWYR_MCP_BENCH_NODE");
  const char* everything = std::getenv("FENWYR_MCP_BENCH_EVERYTHING");
  if (node == nullptr || everything == nullptr) {
    state.SkipWithError("set FENWYR_MCP_BENCH_NODE and FENWYR_MCP_BENCH_EVERYTHING");
    return;
  }
  Echo(state, {.kind = "stdio", .command = node, .args = {everything, "stdio"}});
}

void BM_EchoHttp(benchmark::State& state) {
  const char* url = std::getenv("FENWYR_MCP_BENCH_URL");
  if (url == nullptr) {
    state.SkipWithError("set FENWYR_MCP_BENCH_URL");
    return;
  }
  Echo(state, {.kind = "http", .url = url});
}

BENCHMARK(BM_EchoStdio)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EchoHttp)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace fenwyr::mcp
