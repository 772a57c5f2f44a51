// The Connect service of the Connect client's tests (tests/connect/testpb/echo.proto).
// Usage: node connect-echo.mjs <gen/es folder> [--tls <cert.pem> <key.pem>] [--http1-tls <cert> <key>]
// Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it serves.
//   default       HTTP/2 without TLS (prior knowledge)
//   --tls         HTTP/2 over TLS, ALPN "h2" only
//   --http1-tls   HTTPS that speaks only HTTP/1.1 (a server an HTTP/2 client must refuse)
// Paths under /raw/ answer without Connect, to show the client broken servers. Every answer
// carries "x-conn", the number of the HTTP/2 connection it came on.
import http2 from "node:http2";
import https from "node:https";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const genDir = process.argv[2];
const mode = process.argv[3] ?? "";
const { EchoService } = await import(
  pathToFileURL(join(genDir, "tests/connect/testpb/echo_pb.js")).href
);

// Code numbers by their wire names.
const codeNames = [
  "", "canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found",
  "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
  "out_of_range", "unimplemented", "internal", "unavailable", "data_loss", "unauthenticated",
];
function codeOf(name) {
  const n = codeNames.indexOf(name);
  return n > 0 ? n : Code.Unknown;
}

function headersOf(h) {
  const out = {};
  h.forEach((value, key) => {
    out[key] = value;
  });
  return out;
}

// Streams whose client went away, and unary calls waiting for that number.
let canceled = 0;
let waiters = [];
function noteCanceled() {
  canceled++;
  waiters = waiters.filter((w) => !w());
}

function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(t);
      reject(signal.reason);
    });
  });
}

const routes = (router) =>
  router.service(EchoService, {
    async say(req, ctx) {
      if (req.delayMs > 0) await sleep(req.delayMs, ctx.signal);
      if (req.failCode) throw new ConnectError(req.failMessage, codeOf(req.failCode));
      for (const [k, v] of Object.entries(req.responseHeaders)) ctx.responseHeader.set(k, v);
      for (const [k, v] of Object.entries(req.responseTrailers)) ctx.responseTrailer.set(k, v);
      return { text: req.text, payload: req.payload, requestHeaders: headersOf(ctx.requestHeader) };
    },
    async *chat(reqs, ctx) {
      ctx.responseHeader.set("x-chat", "1");
      let first = true;
      try {
        for await (const req of reqs) {
          if (req.failCode) {
            throw new ConnectError(req.failMessage, codeOf(req.failCode), { "x-why": "asked" });
          }
          if (req.end) {
            ctx.responseTrailer.set("x-done", "yes");
            return;
          }
          yield {
            text: "echo: " + req.text,
            payload: req.payload,
            requestHeaders: first ? headersOf(ctx.requestHeader) : {},
          };
          first = false;
        }
      } finally {
        if (ctx.signal.aborted) noteCanceled();
      }
    },
    async waitCanceled(req, ctx) {
      if (canceled < req.count) {
        await new Promise((resolve, reject) => {
          waiters.push(() => {
            if (canceled < req.count) return false;
            resolve();
            return true;
          });
          ctx.signal.addEventListener("abort", () => reject(ctx.signal.reason));
        });
      }
      return { count: canceled };
    },
  });

const connectHandler = connectNodeAdapter({ routes });

function envelope(flags, payload) {
  const head = Buffer.alloc(5);
  head[0] = flags;
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

// Requests read whole by /raw/read-then-drop/<key>, which then drops the connection unanswered;
// /raw/arrivals/<key> tells how many came. /raw/refuse-once/<key> and /raw/goaway-once/<key> turn
// the first request away unread, as HTTP/2 lets a server say it did not process one: the first
// with RST_STREAM (REFUSED_STREAM), the second with a GOAWAY whose last stream is below its
// stream; later ones are read whole, counted and answered with an empty message.
const arrivals = new Map();
const turnedAway = new Set();

function raw(req, res) {
  const once = /^\/raw\/(refuse|goaway)-once\/(\w+)$/.exec(req.url);
  if (once) {
    if (!turnedAway.has(once[2])) {
      turnedAway.add(once[2]);
      if (once[1] === "refuse") {
        res.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
      } else {
        res.stream.session.goaway(http2.constants.NGHTTP2_NO_ERROR, res.stream.id - 2);
      }
      return;
    }
    req.resume();
    req.on("end", () => {
      arrivals.set(once[2], (arrivals.get(once[2]) ?? 0) + 1);
      res.writeHead(200, { "content-type": "application/proto" });
      res.end();
    });
    return;
  }
  const drop = /^\/raw\/read-then-drop\/(\w+)$/.exec(req.url);
  if (drop) {
    req.resume();
    req.on("end", () => {
      arrivals.set(drop[1], (arrivals.get(drop[1]) ?? 0) + 1);
      res.stream.session.destroy();
    });
    return;
  }
  const counted = /^\/raw\/arrivals\/(\w+)$/.exec(req.url);
  if (counted) {
    res.writeHead(200, { "content-type": "text/plain" });
    res.end(String(arrivals.get(counted[1]) ?? 0));
    return;
  }
  const status = /^\/raw\/status\/(\d+)$/.exec(req.url);
  if (status) {
    res.writeHead(Number(status[1]), { "content-type": "text/plain" });
    res.end("not a connect error");
    return;
  }
  // A stream that sends one message (an empty ChatResponse) and then breaks off, or (any other
  // path) ends properly.
  res.writeHead(200, { "content-type": "application/connect+proto" });
  res.write(envelope(0, Buffer.alloc(0)));
  if (req.url === "/raw/gone") {
    // The server goes away mid-stream: the connection closes after the message.
    res.stream.session.destroy();
  } else if (req.url === "/raw/reset") {
    res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  } else {
    res.end(envelope(2, Buffer.from("{}")));
  }
}

const connNumbers = new WeakMap();
let connCount = 0;

function handler(req, res) {
  const session = req.stream?.session;
  if (session) {
    if (!connNumbers.has(session)) connNumbers.set(session, ++connCount);
    res.setHeader("x-conn", String(connNumbers.get(session)));
  }
  if (req.url.startsWith("/raw/")) return raw(req, res);
  connectHandler(req, res);
}

let server;
if (mode === "--tls") {
  const [cert, key] = [readFileSync(process.argv[4]), readFileSync(process.argv[5])];
  server = http2.createSecureServer({ cert, key, allowHTTP1: false }, handler);
} else if (mode === "--http1-tls") {
  const [cert, key] = [readFileSync(process.argv[4]), readFileSync(process.argv[5])];
  server = https.createServer({ cert, key }, (req, res) => res.end("http/1.1 only"));
} else {
  server = http2.createServer({}, handler);
}
server.listen(0, "127.0.0.1", () => {
  console.log(`PORT ${server.address().port}`);
});
