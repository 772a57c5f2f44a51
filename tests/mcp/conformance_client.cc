// A client for the MCP conformance suite's client scenarios: the suite starts a server for its
// scenario and runs this with the server's URL as the last argument and the scenario's name in
// MCP_CONFORMANCE_SCENARIO. It speaks through the client of internal/mcp alone.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/mcp/mcp.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "conformance client: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fenwyr;
  if (argc < 2) return Fail("usage: fenwyr_mcp_conformance_client <server-url>");
  const char* env = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const std::string scenario = env ? env : "";
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  mcp::ServerParams params;
  params.kind = "http";
  params.url = argv[argc - 1];
  auto conn = mcp::Connect(ctx, params);
  if (!conn) return Fail(conn.error().message());
  auto tools = conn->client->ListTools(ctx);
  if (!tools) return Fail(tools.error().message());
  if (scenario == "tools_call") {
    bool found = false;
    for (const auto& t : *tools) found = found || t.name == "add_numbers";
    if (!found) return Fail("the server lists no add_numbers tool");
    auto r = conn->client->CallTool(ctx, "add_numbers", R"({"a":2,"b":3})");
    if (!r) return Fail(r.error().message());
    if (r->is_error || r->content.empty()) return Fail("add_numbers failed");
    std::printf("%s\n", r->content.front().text.c_str());
  }
  if (auto st = conn->client->Close(); !st) return Fail(st.error().message());
  return 0;
}
