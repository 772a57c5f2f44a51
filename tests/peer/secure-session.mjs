// The service's side of the key agreement and of sealed session frames, for the client's secure
// channel tests: DiagnosisService Handshake and Session over Connect (HTTP/2 without TLS).
// Usage: node secure-session.mjs <gen/es folder> <access token the service accepts>
// Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it serves.
//
// Every client frame is verified (envelope, order, freshness, nonce, MAC over the body bytes as
// this run time encodes them); a frame that fails ends the stream with "verify client frame:
// <step>". Each accepted frame is answered by one sealed text frame "ok <seq> <body kind>".
// A cancel frame whose reason is "reply:<mode>" asks for a faulty answer instead:
//   tamper        MAC of a different body     replay          the previous frame again
//   reuse-nonce   new seq, previous nonce     stale           timestamp 61 s in the past
//   zero-nonce    sixteen zero bytes          foreign-session another session id
//   no-envelope   no envelope at all
import crypto from "node:crypto";
import http2 from "node:http2";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { create, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { frameMac, serverKeyAgreement } from "./secure-channel.mjs";

const genDir = process.argv[2];
const acceptedToken = process.argv[3];
const gen = (name) => import(pathToFileURL(join(genDir, "fenwyr/v1", name)).href);
const { DiagnosisService, ClientFrameSchema, ServerFrameSchema, HandshakeResponseSchema } =
  await gen("diagnosis_pb.js");
const { EnvelopeSchema } = await gen("common_pb.js");

const WINDOW_MS = 60_000n;
const sessions = new Map(); // session id -> { key, lastSeq, seen: Set of hex nonces }

function handshake(req) {
  if (req.jwt !== acceptedToken) throw new ConnectError("bad token", Code.Unauthenticated);
  if (req.cPub.length !== 32 || req.clientNonce.length !== 16) {
    throw new ConnectError("bad handshake", Code.InvalidArgument);
  }
  const sessionId = "peer-" + crypto.randomUUID();
  const { serverPub, serverNonce, key } = serverKeyAgreement(req.cPub, req.clientNonce, sessionId);
  sessions.set(sessionId, { key, lastSeq: 0n, seen: new Set() });
  return create(HandshakeResponseSchema, { sPub: serverPub, serverNonce, sessionId });
}

const bodyBytes = (schema, frame) => Buffer.from(toBinary(schema, create(schema, { body: frame.body })));

function verifyClientFrame(frame) {
  const fail = (step) => {
    throw new ConnectError(`verify client frame: ${step}`, Code.PermissionDenied);
  };
  const env = frame.envelope;
  if (!env) fail("missing envelope");
  const s = sessions.get(env.sessionId);
  if (!s) fail("unknown session");
  if (env.seq <= s.lastSeq) fail("seq");
  const skew = BigInt(Date.now()) - env.tsUnixMs;
  if (skew > WINDOW_MS || skew < -WINDOW_MS) fail("timestamp");
  const nonce = Buffer.from(env.nonce);
  if (nonce.length !== 16 || nonce.every((b) => b === 0)) fail("nonce");
  if (s.seen.has(nonce.toString("hex"))) fail("nonce replay");
  s.seen.add(nonce.toString("hex"));
  const want = frameMac(s.key, bodyBytes(ClientFrameSchema, frame), env.sessionId, env.seq,
    env.tsUnixMs, nonce);
  const mac = Buffer.from(env.mac);
  if (mac.length !== want.length || !crypto.timingSafeEqual(mac, want)) fail("mac");
  s.lastSeq = env.seq;
  return { sessionId: env.sessionId, s };
}

async function* session(frames) {
  let sent = 0n;
  let previous = null; // { frame, nonce }
  for await (const frame of frames) {
    const { sessionId, s } = verifyClientFrame(frame);
    const kind = frame.body.case;
    const mode = kind === "cancel" && frame.body.value.reason.startsWith("reply:")
      ? frame.body.value.reason.slice("reply:".length)
      : "";
    if (mode === "replay") {
      yield previous.frame;
      continue;
    }
    const reply = create(ServerFrameSchema, {
      body: { case: "text", value: { content: `ok ${frame.envelope.seq} ${kind}`, kind: mode } },
    });
    if (mode === "no-envelope") {
      yield reply;
      continue;
    }
    const nonce = mode === "zero-nonce" ? Buffer.alloc(16)
      : mode === "reuse-nonce" ? previous.nonce : crypto.randomBytes(16);
    const ts = BigInt(Date.now()) - (mode === "stale" ? 61_000n : 0n);
    const sid = mode === "foreign-session" ? sessionId + "-other" : sessionId;
    const seq = ++sent;
    const macBody = mode === "tamper"
      ? bodyBytes(ServerFrameSchema, create(ServerFrameSchema, {
        body: { case: "text", value: { content: "something else" } },
      }))
      : bodyBytes(ServerFrameSchema, reply);
    reply.envelope = create(EnvelopeSchema, {
      sessionId: sid, seq, tsUnixMs: ts, nonce, mac: frameMac(s.key, macBody, sid, seq, ts, nonce),
    });
    previous = { frame: reply, nonce };
    yield reply;
  }
}

const server = http2.createServer(
  connectNodeAdapter({
    routes: (router) => router.service(DiagnosisService, { handshake, session }),
  }),
);
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
