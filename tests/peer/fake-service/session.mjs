// DiagnosisService: the key agreement and the sealed session stream, played from scripts.
//
// Handshake: X25519 with node's crypto, HKDF-SHA-256 to the session key (secure-channel.mjs);
// the request's jwt must be an access token the service issued. Behaviour (POST /control/config):
//   {handshake: "ok" | "hold" | "unavailable" | "unauthenticated"}
//   "hold" keeps the call until POST /control/release or until the client gives up.
//
// Session: the "authorization" header must carry "Bearer <access token>"; it is checked before a
// frame is read. Every client frame is verified in this order, and the first fault ends the stream
// with permission_denied "verify client frame: <step>": envelope present ("envelope"), session id
// of a handshake and the same on every frame of the stream ("session"), sequence strictly above
// the last ("seq"), timestamp within 60 s of now ("timestamp"), 16-byte nonce not all zero
// ("nonce"), nonce not seen before in the session ("replay"), HMAC over the frame's body bytes
// ("mac"). Every frame the service sends is sealed the same way with the session key.
//
// Scripts. Each Session stream plays the next script queued with
//   POST /control/session/script  {steps: [step, ...]}   -> {queued: <scripts waiting>}
// (a stream that finds none plays []). Steps run in order; client frames are read, verified and
// recorded all the while, whatever step runs. A step is one of:
//   {send: <ServerFrame body as proto JSON, e.g. {"text": {"content": "hi"}}>, fault?: F}
//       seals and sends the frame; F spoils it: "bad_mac" (MAC of other bytes), "replay" (the
//       previous frame again, unchanged), "reuse_nonce" (next seq, previous nonce),
//       "seq_not_increasing" (the previous seq again), "skew" (timestamp 61 s in the past),
//       "wrong_session" (another session id, MAC consistent with it), "zero_nonce",
//       "no_envelope"
//   {wait: "<client body kind>"}   reads until a client frame of that kind (proto field name,
//       e.g. "start", "heartbeat", "reattach_request"); the client closing first ends the script
//   {delay_ms: N}                  pauses N ms
//   {drop: "connection" | "stream"} resets the HTTP/2 connection (default) or only this stream;
//       the script ends
//   {end: "ok"}                    ends the stream cleanly (no error)
//   {end: {code: "<connect code>", message: "..."}} ends the stream with that error
// A script that runs out without an end or a drop keeps reading until the client closes.
//
// What the service saw, for the test:
//   GET /control/session/log -> {handshakes: [{session_id, jwt_ok}], streams: [{session_id,
//       authorization, reconnect_token, frames: [{kind, seq, ts_unix_ms, body}], outcome}]}
//   (outcome: "open", "client closed", "script ended", "dropped", "ended: <code>",
//   "verify client frame: <step>", "unauthenticated")
//   Counts for GET /control/wait: "Handshake", "Session", "SessionFrame:<kind>".
import crypto from "node:crypto";
import http2 from "node:http2";
import { create, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { frameMac, serverKeyAgreement } from "../secure-channel.mjs";

const WINDOW_MS = 60_000n;

// The header the fake's HTTP/2 server adds to every Session request so a script can reach the
// request's raw stream.
export const STREAM_HEADER = "x-fake-stream";

function aborted(signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    signal.addEventListener("abort", () => resolve(), { once: true });
  });
}

// Verified client frames of one stream, read by the script; a verification failure or the
// client's end is seen by whichever step waits next.
class Inbox {
  constructor() {
    this.frames = [];
    this.wake = null;
    this.error = null;
    this.closed = false;
    this.failed = new Promise((_, reject) => {
      this.rejectFailed = reject;
    });
    this.failed.catch(() => {});
    this.closedPromise = new Promise((resolve) => {
      this.resolveClosed = resolve;
    });
  }
  notify() {
    const w = this.wake;
    this.wake = null;
    w?.();
  }
  push(frame) {
    this.frames.push(frame);
    this.notify();
  }
  fail(err) {
    this.error = err;
    this.rejectFailed(err);
    this.notify();
  }
  close() {
    this.closed = true;
    this.resolveClosed();
    this.notify();
  }
  // The next verified frame, null once the client closed; throws the verification error.
  async next() {
    for (;;) {
      if (this.error) throw this.error;
      if (this.frames.length) return this.frames.shift();
      if (this.closed) return null;
      await new Promise((resolve) => {
        this.wake = resolve;
      });
    }
  }
}

export function register(router, state, pb) {
  const { DiagnosisService, ClientFrameSchema, ServerFrameSchema } = pb.diagnosis;
  const { EnvelopeSchema } = pb.common;
  const sessions = new Map(); // session id -> {key, lastSeq, seen: Set of hex nonces}
  const scripts = [];
  const log = { handshakes: [], streams: [] };

  state.config.handshake ??= "ok";

  const kindOf = (schema, frame) => {
    const field = schema.fields.find((f) => f.localName === frame.body.case);
    return field ? field.name : "";
  };
  const bodyBytes = (schema, frame) =>
    Buffer.from(toBinary(schema, create(schema, { body: frame.body })));

  async function handshake(req, ctx) {
    state.count("Handshake");
    const jwtOk = state.checkAccess(req.jwt) !== null;
    log.handshakes.push({ jwt_ok: jwtOk, session_id: "" });
    let mode = state.config.handshake;
    if (mode === "hold") {
      await Promise.race([state.hold(), aborted(ctx.signal)]);
      if (ctx.signal.aborted) throw new ConnectError("client gave up", Code.Canceled);
      mode = "ok";
    }
    if (mode === "unavailable") throw new ConnectError("service unavailable", Code.Unavailable);
    if (mode === "unauthenticated" || !jwtOk) {
      throw new ConnectError("invalid or expired access token", Code.Unauthenticated);
    }
    if (req.cPub.length !== 32 || req.clientNonce.length !== 16) {
      throw new ConnectError("bad handshake", Code.InvalidArgument);
    }
    const sessionId = "sess-" + crypto.randomUUID();
    const { serverPub, serverNonce, key } = serverKeyAgreement(req.cPub, req.clientNonce, sessionId);
    sessions.set(sessionId, { key, lastSeq: 0n, seen: new Set() });
    log.handshakes[log.handshakes.length - 1].session_id = sessionId;
    return {
      sPub: serverPub,
      serverNonce,
      sessionId,
    };
  }

  // Checks one client frame against the stream's session; returns the step that failed or "".
  function verify(stream, frame) {
    const env = frame.envelope;
    if (!env) return "envelope";
    if (stream.sessionId === "") {
      if (!sessions.has(env.sessionId)) return "session";
      stream.sessionId = env.sessionId;
      stream.record.session_id = env.sessionId;
      stream.resolveKnown();
    }
    if (env.sessionId !== stream.sessionId) return "session";
    const s = sessions.get(stream.sessionId);
    if (env.seq <= s.lastSeq) return "seq";
    const skew = BigInt(Date.now()) - env.tsUnixMs;
    if (skew > WINDOW_MS || skew < -WINDOW_MS) return "timestamp";
    const nonce = Buffer.from(env.nonce);
    if (nonce.length !== 16 || nonce.every((b) => b === 0)) return "nonce";
    const hex = nonce.toString("hex");
    if (s.seen.has(hex)) return "replay";
    s.seen.add(hex);
    const want = frameMac(s.key, bodyBytes(ClientFrameSchema, frame), env.sessionId, env.seq,
      env.tsUnixMs, nonce);
    const mac = Buffer.from(env.mac);
    if (mac.length !== want.length || !crypto.timingSafeEqual(mac, want)) return "mac";
    s.lastSeq = env.seq;
    return "";
  }

  async function readAll(stream, requests, inbox) {
    try {
      for await (const frame of requests) {
        const step = verify(stream, frame);
        if (step) {
          inbox.fail(new ConnectError(`verify client frame: ${step}`, Code.PermissionDenied));
          return;
        }
        const kind = kindOf(ClientFrameSchema, frame);
        const body = toJson(ClientFrameSchema, create(ClientFrameSchema, { body: frame.body }), {
          useProtoFieldName: true,
        });
        stream.record.frames.push({
          kind,
          seq: Number(frame.envelope.seq),
          ts_unix_ms: Number(frame.envelope.tsUnixMs),
          body: body[kind] ?? {},
        });
        state.count(`SessionFrame:${kind}`);
        inbox.push({ kind, frame });
      }
    } catch {
      // The request side broke (reset, drop): the same as the client closing.
    }
    inbox.close();
  }

  // Seals `frame` for the stream, spoiled as `fault` says.
  function seal(stream, frame, fault) {
    const s = sessions.get(stream.sessionId);
    if (fault === "replay") {
      if (!stream.previous) throw new Error("replay needs an earlier frame");
      return stream.previous.frame;
    }
    if (fault === "no_envelope") return frame;
    const seq = fault === "seq_not_increasing" ? (stream.previous?.seq ?? 0n) : stream.sent + 1n;
    if (seq > stream.sent) stream.sent = seq;
    const nonce = fault === "zero_nonce" ? Buffer.alloc(16)
      : fault === "reuse_nonce" && stream.previous ? stream.previous.nonce
        : crypto.randomBytes(16);
    const ts = BigInt(Date.now()) - (fault === "skew" ? 61_000n : 0n);
    const sid = fault === "wrong_session" ? stream.sessionId + "-other" : stream.sessionId;
    let mac = frameMac(s.key, bodyBytes(ServerFrameSchema, frame), sid, seq, ts, nonce);
    if (fault === "bad_mac") mac = Buffer.from(mac.map((b, i) => (i === 0 ? b ^ 0xff : b)));
    frame.envelope = create(EnvelopeSchema, { sessionId: sid, seq, tsUnixMs: ts, nonce, mac });
    stream.previous = { frame, nonce, seq };
    return frame;
  }

  const codeOf = (name) => {
    const key = Object.keys(Code).find((k) => k.toLowerCase() === String(name).replace(/_/g, "").toLowerCase());
    return key === undefined ? Code.Unknown : Code[key];
  };

  async function* session(requests, ctx) {
    state.count("Session");
    const record = {
      session_id: "",
      authorization: ctx.requestHeader.get("authorization") ?? "",
      reconnect_token: ctx.requestHeader.get("x-fenwyr-reconnect-token") ?? "",
      frames: [],
      outcome: "open",
    };
    log.streams.push(record);
    const header = record.authorization;
    if (!header.startsWith("Bearer ") || state.checkAccess(header.slice(7)) === null) {
      record.outcome = "unauthenticated";
      throw new ConnectError("invalid or expired access token", Code.Unauthenticated);
    }
    const rawId = ctx.requestHeader.get(STREAM_HEADER) ?? "";
    const raw = state.rawStreams.get(rawId);
    state.rawStreams.delete(rawId);
    const stream = { sessionId: "", record, sent: 0n, previous: null };
    stream.known = new Promise((resolve) => {
      stream.resolveKnown = resolve;
    });
    const steps = scripts.shift() ?? [];
    const inbox = new Inbox();
    readAll(stream, requests, inbox);
    const gone = aborted(ctx.signal);
    // Waits for `p` unless the client's frames fail verification or the client goes away.
    const during = (p) => Promise.race([p, inbox.failed, gone]);
    const finish = (outcome) => {
      if (record.outcome === "open") record.outcome = outcome;
    };
    try {
      for (const step of steps) {
        if (inbox.error) throw inbox.error;
        if (ctx.signal.aborted) return finish("client closed");
        if (step.send !== undefined) {
          // Sealing needs the session, which the client's first frame names.
          if (stream.sessionId === "") await during(Promise.race([stream.known, inbox.closedPromise]));
          if (stream.sessionId === "") return finish("client closed");
          const frame = fromJson(ServerFrameSchema, step.send);
          yield seal(stream, frame, step.fault);
        } else if (step.wait !== undefined) {
          for (;;) {
            const got = await during(inbox.next());
            if (got === undefined || got === null) return finish("client closed");
            if (got.kind === step.wait) break;
          }
        } else if (step.delay_ms !== undefined) {
          await during(new Promise((resolve) => setTimeout(resolve, step.delay_ms)));
        } else if (step.drop !== undefined) {
          finish("dropped");
          if (step.drop === "stream") raw?.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          else raw?.session?.destroy();
          await Promise.race([gone, inbox.closedPromise]);
          return;
        } else if (step.end !== undefined) {
          if (step.end === "ok") return finish("script ended");
          finish(`ended: ${step.end.code}`);
          throw new ConnectError(step.end.message ?? "", codeOf(step.end.code));
        } else {
          throw new Error(`unknown script step ${JSON.stringify(step)}`);
        }
      }
      if (inbox.error) throw inbox.error;
      await Promise.race([inbox.closedPromise, inbox.failed, gone]);
      if (inbox.error) throw inbox.error;
      finish("client closed");
    } catch (err) {
      if (inbox.error && err === inbox.error) finish(err.rawMessage);
      throw err;
    }
  }

  router.service(DiagnosisService, { handshake, session });

  state.controlRoutes.set("POST /control/session/script", (body) => {
    scripts.push(Array.isArray(body.steps) ? body.steps : []);
    return { queued: scripts.length };
  });
  state.controlRoutes.set("GET /control/session/log", () => log);
}
