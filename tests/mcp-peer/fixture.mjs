// MCP servers for the client's tests, built on the official SDK's server classes.
//
//   node fixture.mjs stdio        one server on standard input and output
//   node fixture.mjs http         servers on 127.0.0.1 (a free port), printing "PORT <n>":
//     /mcp    streamable HTTP, answers as event streams, sessions kept
//     /json   the same with plain JSON answers
//     /edge/<case>   hand-written answers the SDK never gives, and redirects (see edge below)

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";
import express from "express";
import { randomUUID } from "node:crypto";

const mode = process.argv[2] ?? "stdio";

const TOOLS = [
  "echo", "fail", "flood", "ask", "big", "hang", "exit", "garbage", "env", "whoami", "forget",
  "secret", "progress", "pid",
].map((name) => ({
  name,
  description: `fixture tool ${name}`,
  inputSchema: { type: "object", properties: {} },
}));
// "--names=<JSON list>": more tools, listed after the others under exactly these names; a call of
// one answers "called <its name>".
const EXTRA = JSON.parse(process.argv.find((a) => a.startsWith("--names="))?.slice(8) ?? "[]");
TOOLS.push(...EXTRA.map((name) => ({ name, description: "extra", inputSchema: { type: "object", properties: {} } })));
// Three pages: 5, 5 and the rest.
const PAGES = [TOOLS.slice(0, 5), TOOLS.slice(5, 10), TOOLS.slice(10)];

const text = (t) => ({ content: [{ type: "text", text: t }] });
// Calls to "hang" received so far, and the exits waiting for them.
const hangs = { count: 0, waiters: [] };

// One server; `session` tells the HTTP app's session to its tools.
function makeServer(session) {
  const server = new Server(
    { name: "fenwyr-fixture", version: "1.2.3" },
    { capabilities: { tools: { listChanged: true }, logging: {} }, instructions: "fixture" },
  );
  server.setRequestHandler(ListToolsRequestSchema, async (req) => {
    const page = { undefined: 0, p2: 1, p3: 2 }[req.params?.cursor];
    if (page === undefined) throw new Error(`unknown cursor ${req.params?.cursor}`);
    const out = { tools: PAGES[page] };
    if (page < 2) out.nextCursor = `p${page + 2}`;
    return out;
  });
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const args = req.params.arguments ?? {};
    if (EXTRA.includes(req.params.name)) return text(`called ${req.params.name}`);
    switch (req.params.name) {
      case "echo":
        return text(String(args.message ?? ""));
      case "fail":
        return { content: [{ type: "text", text: "it broke" }], isError: true };
      case "flood":
        for (let i = 0; i < (args.count ?? 2000); i++) {
          await extra.sendNotification({
            method: "notifications/message",
            params: { level: "info", data: `note ${i}` },
          });
        }
        return text("flooded");
      case "progress":
        for (let i = 1; i <= (args.steps ?? 3); i++) {
          await new Promise((r) => setTimeout(r, args.ms ?? 20));
          await extra.sendNotification({
            method: "notifications/progress",
            params: { progressToken: "fixture", progress: i, total: args.steps ?? 3 },
          });
        }
        return text("done");
      case "ask":
        try {
          await extra.sendRequest(
            {
              method: "sampling/createMessage",
              params: { messages: [{ role: "user", content: { type: "text", text: "hi" } }], maxTokens: 5 },
            },
            CreateMessageResultSchema,
          );
          return text("client answered");
        } catch (e) {
          return text(`refused ${e.code} ${e.message}`);
        }
      case "big":
        return text("x".repeat(args.bytes ?? 9 * 1024 * 1024));
      case "hang":
        hangs.count++;
        for (const wake of hangs.waiters.splice(0)) wake();
        return new Promise(() => {});
      case "exit":
        // `hangs`: the exit waits until that many hanging calls have arrived.
        while (hangs.count < (args.hangs ?? 0)) {
          await new Promise((r) => hangs.waiters.push(r));
        }
        setImmediate(() => process.exit(args.code ?? 3));
        return new Promise(() => {});
      case "garbage": {
        // Lines a client must survive, then the real answer.
        const id = extra.requestId;
        for (const line of [
          "not json at all",
          "",
          "   ",
          "[1,2,3]",
          `{"jsonrpc":"2.0","id":"${id}","result":{"content":[{"type":"text","text":"id as a string"}]}}`,
          `{"jsonrpc":"2.0","id":${id}.0,"result":{"content":[{"type":"text","text":"id with a fraction"}]}}`,
          `{"jsonrpc":"2.0","result":{}}`,
          `{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}}`,
        ]) {
          process.stdout.write(line + "\n");
        }
        return text("survived");
      }
      case "env":
        return text(JSON.stringify(process.env));
      case "pid":
        return text(String(process.pid));
      case "whoami":
        return text(session?.id ?? "");
      case "forget":
        setImmediate(() => session?.forget());
        return text("forgotten");
      case "secret":
        return {
          content: [
            { type: "text", text: "token: ghp_abcdefghijklmnopqrstuvwxyz0123456789" },
            {
              type: "resource",
              resource: { uri: "file:///x", text: "password=hunter2hunter2" },
            },
          ],
          structuredContent: { note: "AWS key AKIAIOSFODNN7EXAMPLE here" },
        };
      default:
        throw new Error(`no tool ${req.params.name}`);
    }
  });
  return server;
}

if (mode === "stdio") {
  const server = makeServer(null);
  await server.connect(new StdioServerTransport());
} else {
  const app = express();
  app.use(express.json({ limit: "20mb" }));

  // Streamable HTTP with sessions, as the SDK's examples keep them; a forgotten session is
  // answered 404 as the protocol says.
  const mount = (path, options) => {
    const sessions = new Map();
    app.post(path, async (req, res) => {
      const sid = req.headers["mcp-session-id"];
      if (sid !== undefined) {
        const s = sessions.get(sid);
        if (!s) {
          res.status(404).json({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
          return;
        }
        await s.transport.handleRequest(req, res, req.body);
        return;
      }
      if (req.body?.method !== "initialize") {
        res.status(400).json({ jsonrpc: "2.0", error: { code: -32000, message: "no session" }, id: null });
        return;
      }
      const session = { id: "", forget: () => sessions.delete(session.id) };
      const transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => {
          session.id = id;
          session.transport = transport;
          sessions.set(id, session);
        },
        ...options,
      });
      await makeServer(session).connect(transport);
      await transport.handleRequest(req, res, req.body);
    });
  };
  mount("/mcp", {});
  mount("/json", { enableJsonResponse: true });

  // Answers written by hand. Each answers initialize and notifications as a server would, and
  // every other request as its case says.
  const initResult = {
    protocolVersion: "2025-06-18",
    capabilities: { tools: {} },
    serverInfo: { name: "edge", version: "0" },
  };
  app.post("/edge/:case", (req, res) => {
    const msg = req.body;
    // Every message sent on, to this server or to another origin (localhost for 127.0.0.1).
    if (req.params.case === "redirect-here") return res.redirect(307, "/edge/headers");
    if (req.params.case === "redirect-away") {
      return res.redirect(307, `http://localhost:${req.socket.localPort}/edge/headers`);
    }
    if (msg.id === undefined) return res.status(202).end();
    if (msg.method === "initialize") return res.json({ jsonrpc: "2.0", id: msg.id, result: initResult });
    switch (req.params.case) {
      case "accepted":  // a request taken without an answer
        return res.status(202).end();
      case "status500":
        return res.status(500).type("text/plain").send("  " + "e".repeat(10000));
      case "split-event": {
        // One event over two data lines (joined without a separator); the stream ends without
        // the blank line after its last event.
        const body = JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: text("joined") });
        const half = Math.floor(body.length / 2);
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(": a comment\nevent: message\nid: 7\nretry: 10\n");
        res.write(`data: ${body.slice(0, half)}\r\ndata: ${body.slice(half)}\r\n`);
        return res.end();
      }
      case "no-answer":  // an event stream that ends without the reply
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(`data: {"jsonrpc":"2.0","method":"notifications/message","params":{}}\n\n`);
        return res.end();
      case "big-json":  // a plain JSON reply over 8 MiB, then normal answers
        if (msg.params?.arguments?.big) {
          return res.json({ jsonrpc: "2.0", id: msg.id, result: text("y".repeat(9 * 1024 * 1024)) });
        }
        return res.json({ jsonrpc: "2.0", id: msg.id, result: text("small") });
      case "headers":  // tells which header fields the request carried, to a call of any tool
        if (msg.method === "tools/list") {
          return res.json({ jsonrpc: "2.0", id: msg.id, result: { tools: [{ name: "any", inputSchema: { type: "object" } }] } });
        }
        return res.json({ jsonrpc: "2.0", id: msg.id, result: text(JSON.stringify(req.headers)) });
      case "die":  // the server goes away in the middle of an event stream
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        res.write(": working\n\n");
        setTimeout(() => process.exit(4), 20);
        return;
      default:
        return res.status(404).end();
    }
  });

  const listener = app.listen(0, "127.0.0.1", () => {
    console.log(`PORT ${listener.address().port}`);
  });
}
