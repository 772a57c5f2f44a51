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
//   POST /control/session/scripts/clear                 -> {dropped: <scripts that waited>}
// (a stream that finds none plays []). Steps run in order; client frames are read, verified and
// recorded all the while, whatever step runs. A step is one of:
//   {send: <ServerFrame body as proto JSON, e.g. {"text": {"content": "hi"}}>, fault?: F, seq?: N}
//       seals and sends the frame; with seq, a frame the client already has is left out: N at
//       or below the last_received_sequence of the stream's reattach request. F spoils it: "bad_mac" (MAC of other bytes), "replay" (the
//       previous frame again, unchanged), "reuse_nonce" (next seq, previous nonce),
//       "seq_not_increasing" (the previous seq again), "skew" (timestamp 61 s in the past),
//       "wrong_session" (another session id, MAC consistent with it), "zero_nonce",
//       "no_envelope"; every "{{prompt}}" inside a string of the frame is replaced by the
//       user_prompt of the stream's start request, so one script serves several sessions at once,
//       and every "{{output:<call id>:<key>}}" by that member of the JSON output of the call's
//       last tool_result on this stream, else on the latest stream before it that has one (a
//       call answered before a reattach), e.g. an id the client chose
//   {wait: "<client body kind>"}   reads until a client frame of that kind (proto field name,
//       e.g. "start", "heartbeat", "reattach_request"); the client closing first ends the script
//   {delay_ms: N}                  pauses N ms
//   {hold: true}                   pauses until POST /control/release
//   {ack_control: "<client body kind>", status?: "applied"}  reads until a client frame of that
//       kind and answers it with a QueueStatus naming the frame's client_op_id
//   {drop: "connection" | "stream"} resets the HTTP/2 connection (default) or only this stream;
//       the script ends
//   {cut: <ServerFrame body>}       seals the frame, writes the first half of its bytes and resets
//       the stream; the script ends
//   {oversize: {claim: N, bytes: M}}  writes an envelope head that claims N payload bytes, then up
//       to M filler bytes as fast as the client takes them; ends when the client goes away
//   {flood: {count: N, size: S}}   seals N text frames of S bytes of content and writes them all
//       at once, past HTTP/2 flow control (node holds what the client does not take yet); then
//       counts "SessionFlood:written" and goes on with the next step
//   {end: "ok"}                    ends the stream cleanly (no error)
//   {end: {code: "<connect code>", message: "..."}} ends the stream with that error
//   {ack_data: "ok" | "none" | "<CODE>", message?: "..."}  reads until the client completes a data
//       transfer (every chunk of one data id, each checked against its sha256 with node's crypto;
//       a resend starts the id afresh) and answers it with a DataAck: positive, none, or negative
//       with that code; a wrong chunk digest is answered "SHA256_MISMATCH" whatever was asked
//   {send_data: {data_id, text? | size?, chunk_size?, fault?, call?}}  sends the bytes of `text`
//       (or `size` bytes of a fixed pattern) as DataChunk frames of chunk_size (262144 default)
//       with their sha256; F: "wrong_digest" (chunk 0's digest of other bytes), "missing_chunk"
//       (the last chunk is not sent); call {call_id, tool, fault?: "wrong_digest" | "wrong_size"}
//       then sends a ToolCall naming the data by args_ref with its digest and size
// A script that runs out without an end or a drop keeps reading until the client closes.
//
// What the service saw, for the test:
//   GET /control/session/log -> {handshakes: [{session_id, jwt_ok}], streams: [{session_id,
//       authorization, reconnect_token, frames: [{kind, seq, ts_unix_ms, body}], outcome}]}
//   (outcome: "open", "client closed", "script ended", "dropped", "ended: <code>",
//   "verify client frame: <step>", "unauthenticated"); a data_chunk frame's body is logged with
//   payload_bytes in place of its payload; uploads: [{data_id, size, sha256, chunks, answer}]
//   Times for the benchmarks, Unix ms with fractions: a handshake's arrived_ms and answered_ms,
//   a stream's opened_ms and first_sent_ms (its first frame sealed), each client frame's
//   arrived_ms.
//   Counts for GET /control/wait: "Handshake", "Session", "SessionFrame:<kind>".
//   GET /control/session/log?from=N -> {streams: the streams from the Nth on, stream_count}:
//   what a long run of sessions needs, without the whole log each time.
import crypto from "node:crypto";
import http2 from "node:http2";
import { create, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { frameMac, serverKeyAgreement } from "../secure-channel.mjs";

const WINDOW_MS = 60_000n;

// Unix ms with the fractions of the monotonic clock, comparable with a page's
// performance.timeOrigin + performance.now() on the same machine.
const nowMs = () => performance.timeOrigin + performance.now();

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
  // The deterministic encoding writes map entries in ascending byte order of their keys, while
  // toBinary keeps the order they were read or built in.
  const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  function sortMaps(schema, msg) {
    for (const field of schema.fields) {
      let value = msg[field.localName];
      if (field.oneof) {
        const o = msg[field.oneof.localName];
        if (o.case !== field.localName) continue;
        value = o.value;
      }
      if (value === undefined) continue;
      if (field.fieldKind === "message") sortMaps(field.message, value);
      if (field.fieldKind === "list" && field.listKind === "message") {
        for (const m of value) sortMaps(field.message, m);
      }
      if (field.fieldKind === "map") {
        const entries = Object.entries(value).sort(([a], [b]) => byteOrder(a, b));
        for (const [k] of entries) delete value[k];
        for (const [k, v] of entries) {
          if (field.mapKind === "message") sortMaps(field.message, v);
          value[k] = v;
        }
      }
    }
    return msg;
  }
  const bodyBytes = (schema, frame) =>
    Buffer.from(toBinary(schema, sortMaps(schema, create(schema, { body: frame.body }))));

  async function handshake(req, ctx) {
    const arrived = nowMs();
    state.count("Handshake");
    const jwtOk = state.checkAccess(req.jwt) !== null;
    log.handshakes.push({ jwt_ok: jwtOk, session_id: "", arrived_ms: arrived });
    let mode = state.config.handshake;
    if (mode === "hold") {
      await Promise.race([state.hold(), aborted(ctx.signal)]);
      // The call's own deadline ends it as deadline exceeded, as a real service answers.
      if (ctx.signal.aborted) {
        throw ctx.signal.reason instanceof ConnectError
          ? ctx.signal.reason
          : new ConnectError("client gave up", Code.Canceled);
      }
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
    log.handshakes[log.handshakes.length - 1].answered_ms = nowMs();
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

  // A frame's body for the log; chunk payloads only by their size, so large uploads stay cheap.
  function logBody(frame) {
    if (frame.body.case === "dataChunk") {
      const c = frame.body.value;
      return { data_chunk: { data_id: c.dataId, index: c.index, total: c.total,
        payload_bytes: c.payload.length, sha256: c.sha256, final: c.final } };
    }
    return toJson(ClientFrameSchema, create(ClientFrameSchema, { body: frame.body }), {
      useProtoFieldName: true,
    });
  }

  const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

  // Adds a client chunk to its transfer; returns the finished transfer or null.
  function takeChunk(stream, c) {
    let t = stream.uploads.get(c.dataId);
    if (!t || c.index === 0) {
      t = { total: c.total, chunks: new Map(), digestsOk: true };
      stream.uploads.set(c.dataId, t);
    }
    const payload = Buffer.from(c.payload);
    if (c.sha256 !== "" && sha256(payload) !== c.sha256.toLowerCase()) t.digestsOk = false;
    t.chunks.set(c.index, payload);
    if (t.chunks.size < t.total) return null;
    stream.uploads.delete(c.dataId);
    const parts = [];
    for (let i = 0; i < t.total; i++) parts.push(t.chunks.get(i) ?? Buffer.alloc(0));
    const bytes = Buffer.concat(parts);
    return { data_id: c.dataId, size: bytes.length, sha256: sha256(bytes), chunks: t.total,
      digestsOk: t.digestsOk };
  }

  // The bytes a send_data step carries.
  function dataBytes(spec) {
    if (spec.text !== undefined) return Buffer.from(spec.text, "utf8");
    const out = Buffer.alloc(spec.size ?? 0);
    for (let i = 0; i < out.length; i++) out[i] = 97 + (i % 26);
    return out;
  }

  // The frames of a send_data step, in order.
  function dataFrames(spec) {
    const bytes = dataBytes(spec);
    const size = spec.chunk_size ?? 262144;
    const total = Math.max(1, Math.ceil(bytes.length / size));
    const frames = [];
    for (let i = 0; i < total; i++) {
      if (spec.fault === "missing_chunk" && i === total - 1) break;
      const payload = bytes.subarray(i * size, (i + 1) * size);
      const digest = spec.fault === "wrong_digest" && i === 0 ? sha256(Buffer.from("other")) : sha256(payload);
      frames.push({ data_chunk: { data_id: spec.data_id, index: i, total,
        payload: payload.toString("base64"), sha256: digest, final: i === total - 1 } });
    }
    if (spec.call) {
      const digest = spec.call.fault === "wrong_digest" ? sha256(Buffer.from("other")) : sha256(bytes);
      const sizeBytes = bytes.length + (spec.call.fault === "wrong_size" ? 1 : 0);
      frames.push({ tool_call: { call_id: spec.call.call_id, tool: spec.call.tool ?? "read_file",
        args_ref: { data_id: spec.data_id, descriptor: { data_id: spec.data_id, owner: "server",
          kind: "tool_args", media_type: "application/json", encoding: "utf8",
          size_bytes: String(sizeBytes), sha256: digest } },
        args_sha256: digest, args_size_bytes: String(sizeBytes) } });
    }
    return frames;
  }

  // A frame body with "{{prompt}}" replaced inside its strings.
  function withPrompt(body, prompt) {
    const text = JSON.stringify(body);
    if (!text.includes("{{prompt}}")) return body;
    return JSON.parse(text.replaceAll("{{prompt}}", JSON.stringify(prompt).slice(1, -1)));
  }

  // A frame body with "{{output:<call id>:<key>}}" replaced inside its strings.
  function withOutputs(body, record) {
    const text = JSON.stringify(body);
    if (!text.includes("{{output:")) return body;
    return JSON.parse(text.replace(/\{\{output:([^:}]+):([^}]+)\}\}/g, (_, callId, key) => {
      const answer = (r) => r.frames.findLast((f) => f.kind === "tool_result" && f.body.call_id === callId);
      const result = answer(record) ?? log.streams.map(answer).findLast(Boolean);
      let value;
      try {
        value = JSON.parse(result?.body.output ?? "null")?.[key];
      } catch {
        value = undefined;
      }
      return JSON.stringify(String(value ?? "")).slice(1, -1);
    }));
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
        const body = logBody(frame);
        stream.record.frames.push({
          arrived_ms: nowMs(),
          kind,
          seq: Number(frame.envelope.seq),
          ts_unix_ms: Number(frame.envelope.tsUnixMs),
          body: body[kind] ?? {},
        });
        if (kind === "start") stream.prompt = frame.body.value.userPrompt;
        if (kind === "reattach_request") stream.resumeAfter = frame.body.value.lastReceivedSequence;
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
    stream.record.first_sent_ms ??= nowMs();
    return frame;
  }

  const codeOf = (name) => {
    const key = Object.keys(Code).find((k) => k.toLowerCase() === String(name).replace(/_/g, "").toLowerCase());
    return key === undefined ? Code.Unknown : Code[key];
  };

  async function* session(requests, ctx) {
    const opened = nowMs();
    state.count("Session");
    const record = {
      opened_ms: opened,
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
    record.uploads = [];
    const stream = { sessionId: "", record, sent: 0n, previous: null, uploads: new Map() };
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
          if (step.seq !== undefined && stream.resumeAfter !== undefined &&
              BigInt(step.seq) <= stream.resumeAfter) continue;
          const frame = fromJson(ServerFrameSchema,
            withOutputs(withPrompt(step.send, stream.prompt ?? ""), record));
          yield seal(stream, frame, step.fault);
        } else if (step.wait !== undefined) {
          for (;;) {
            const got = await during(inbox.next());
            if (got === undefined || got === null) return finish("client closed");
            if (got.kind === step.wait) break;
          }
        } else if (step.ack_data !== undefined) {
          let done = null;
          while (done === null) {
            const got = await during(inbox.next());
            if (got === undefined || got === null) return finish("client closed");
            if (got.kind === "data_chunk") done = takeChunk(stream, got.frame.body.value);
          }
          const answer = done.digestsOk ? step.ack_data : "SHA256_MISMATCH";
          record.uploads.push({ data_id: done.data_id, size: done.size, sha256: done.sha256,
            chunks: done.chunks, answer });
          if (answer !== "none") {
            const ok = answer === "ok";
            yield seal(stream, fromJson(ServerFrameSchema, { data_ack: { data_id: done.data_id, ok,
              error_code: ok ? "" : answer, message: ok ? "" : (step.message ?? "refused") } }));
          }
        } else if (step.send_data !== undefined) {
          if (stream.sessionId === "") await during(Promise.race([stream.known, inbox.closedPromise]));
          if (stream.sessionId === "") return finish("client closed");
          for (const body of dataFrames(step.send_data)) {
            yield seal(stream, fromJson(ServerFrameSchema, body));
          }
        } else if (step.ack_control !== undefined) {
          let got;
          do {
            got = await during(inbox.next());
            if (got === undefined || got === null) return finish("client closed");
          } while (got.kind !== step.ack_control);
          const opId = got.frame.body.value.clientOpId ?? "";
          yield seal(stream, fromJson(ServerFrameSchema, { queue_status: { request_id: opId,
            status: step.status ?? "applied" } }));
        } else if (step.hold !== undefined) {
          await during(state.hold());
        } else if (step.delay_ms !== undefined) {
          await during(new Promise((resolve) => setTimeout(resolve, step.delay_ms)));
        } else if (step.drop !== undefined) {
          finish("dropped");
          if (step.drop === "stream") raw?.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          else raw?.session?.destroy();
          await Promise.race([gone, inbox.closedPromise]);
          return;
        } else if (step.cut !== undefined) {
          if (stream.sessionId === "") await during(Promise.race([stream.known, inbox.closedPromise]));
          if (stream.sessionId === "" || !raw) return finish("client closed");
          const bytes = toBinary(ServerFrameSchema, seal(stream, fromJson(ServerFrameSchema, step.cut)));
          // Connect's envelope: flags, big-endian length, message; half of it reaches the client.
          const envelope = Buffer.alloc(5 + bytes.length);
          envelope.writeUInt32BE(bytes.length, 1);
          envelope.set(bytes, 5);
          finish("cut");
          await new Promise((resolve) => raw.write(envelope.subarray(0, envelope.length >> 1), resolve));
          await new Promise((resolve) => setImmediate(resolve));
          raw.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          await Promise.race([gone, inbox.closedPromise]);
          return;
        } else if (step.oversize !== undefined) {
          if (!raw) return finish("client closed");
          finish("oversize");
          // The response head goes out with the first message; an empty text frame opens it.
          if (stream.sessionId === "") await during(Promise.race([stream.known, inbox.closedPromise]));
          if (stream.sessionId === "") return;
          yield seal(stream, fromJson(ServerFrameSchema, { text: { content: "" } }));
          const head = Buffer.alloc(5);
          head.writeUInt32BE(step.oversize.claim >>> 0, 1);
          const filler = Buffer.alloc(65536, 0x61);
          let left = step.oversize.bytes ?? 0;
          const closed = Promise.race([gone, inbox.closedPromise, new Promise((resolve) => raw.once("close", resolve))]);
          let open = true;
          closed.then(() => { open = false; });
          const write = (buf) => new Promise((resolve) => {
            if (raw.destroyed || !open) return resolve(false);
            if (raw.write(buf)) return resolve(true);
            Promise.race([new Promise((r) => raw.once("drain", r)), closed]).then(() => resolve(open));
          });
          if (await write(head)) {
            while (left > 0 && open) {
              const piece = filler.subarray(0, Math.min(filler.length, left));
              left -= piece.length;
              if (!(await write(piece))) break;
            }
          }
          await closed;
          return;
        } else if (step.flood !== undefined) {
          if (stream.sessionId === "") await during(Promise.race([stream.known, inbox.closedPromise]));
          if (stream.sessionId === "" || !raw) return finish("client closed");
          const content = "x".repeat(step.flood.size ?? 1024);
          // The first goes through Connect, which sends the response head with it.
          yield seal(stream, fromJson(ServerFrameSchema, { text: { content } }));
          for (let i = 1; i < step.flood.count; i++) {
            const bytes = toBinary(ServerFrameSchema, seal(stream, fromJson(ServerFrameSchema, { text: { content } })));
            const envelope = Buffer.alloc(5 + bytes.length);
            envelope.writeUInt32BE(bytes.length, 1);
            envelope.set(bytes, 5);
            raw.write(envelope);
          }
          state.count("SessionFlood:written");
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
  state.controlRoutes.set("POST /control/session/scripts/clear", () => {
    const dropped = scripts.length;
    scripts.length = 0;
    return { dropped };
  });
  state.controlRoutes.set("GET /control/session/log", (_body, url) => {
    const from = url.searchParams.get("from");
    if (from === null) return log;
    return { streams: log.streams.slice(Number(from) || 0), stream_count: log.streams.length };
  });
}
