// The official TypeScript SDK's client doing what internal/mcp/mcp_benchmark.cc does: `count`
// sequential tools/call round trips of server-everything's echo tool. Prints the microseconds
// per call.
//   node bench-client.mjs stdio <count> <node> <server-everything's index.js>
//   node bench-client.mjs http <count> <url>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, countText, ...rest] = process.argv.slice(2);
const count = Number(countText);
const transport =
  kind === "stdio"
    ? new StdioClientTransport({ command: rest[0], args: [rest[1], "stdio"], stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(rest[0]));
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  const r = await client.callTool({ name: "echo", arguments: { message: "ping" } });
  if (r.isError) throw new Error("echo failed");
}
const us = Number(process.hrtime.bigint() - start) / 1000 / count;
console.log(us.toFixed(1));
await client.close();
