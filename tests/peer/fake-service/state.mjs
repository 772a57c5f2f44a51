// What the fake service remembers: issued codes and tokens, call counts, the behaviour the
// test selected, and waiters for counts to reach a number.
import crypto from "node:crypto";

export const USER = {
  id: "user-1",
  email: "ada@example.test",
  trustLevel: "new",
};

export class State {
  constructor() {
    this.webBase = "";
    this.signingKey = crypto.randomBytes(32);
    // Selected by the test through POST /control/config.
    this.config = {
      authorize: "ok", // ok | deny | wrong_state | no_state
      refresh: "ok", // ok | no_refresh_token | expired | invalid | required | unavailable | hold
      exchange: "ok", // ok | hold (until POST /control/release)
      accessTtl: 3600, // seconds
    };
    this.calls = {}; // method name -> number of calls
    this.last = {}; // method name -> the last request, as JSON
    this.pendingAuth = new Map(); // authorization request id -> {callbackUrl, state, code}
    this.codes = new Map(); // code -> {challenge, used}
    this.refreshTokens = new Map(); // token -> {userId, deviceId, valid}
    this.waiters = []; // {call, count, resolve}
    this.held = []; // resolvers of held calls
    this.devices = 0;
    // "METHOD /control/path" -> (JSON body, URL) => JSON answer; added by service modules.
    this.controlRoutes = new Map();
    this.rawStreams = new Map(); // tag of a Session request -> its HTTP/2 stream
    // Connect requests as they came in, before any handler: the last one and how many.
    this.arrived = { count: 0, path: "", at: "" };
  }

  count(call, request) {
    this.calls[call] = (this.calls[call] ?? 0) + 1;
    if (request !== undefined) this.last[call] = request;
    this.waiters = this.waiters.filter((w) => {
      if ((this.calls[w.call] ?? 0) < w.count) return true;
      w.resolve();
      return false;
    });
  }

  // Resolves once `call` has been made `count` times.
  waitFor(call, count) {
    if ((this.calls[call] ?? 0) >= count) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ call, count, resolve }));
  }

  hold() {
    return new Promise((resolve) => this.held.push(resolve));
  }

  release() {
    const n = this.held.length;
    for (const r of this.held.splice(0)) r();
    return n;
  }

  random() {
    return crypto.randomBytes(24).toString("base64url");
  }

  // An HS256 JWT; the client never checks signatures, the fake does.
  issueAccess(userId, ttl = this.config.accessTtl) {
    const now = Math.floor(Date.now() / 1000);
    const enc = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
    const head = enc({ alg: "HS256", typ: "JWT" });
    const body = enc({ sub: userId, iat: now, exp: now + ttl, jti: this.random() });
    const sig = crypto.createHmac("sha256", this.signingKey).update(`${head}.${body}`).digest();
    return `${head}.${body}.${sig.toString("base64url")}`;
  }

  // The access token's claims when the service takes it, else null.
  checkAccess(token) {
    const parts = (token ?? "").split(".");
    if (parts.length !== 3) return null;
    const want = crypto
      .createHmac("sha256", this.signingKey)
      .update(`${parts[0]}.${parts[1]}`)
      .digest();
    const got = Buffer.from(parts[2], "base64url");
    if (got.length !== want.length || !crypto.timingSafeEqual(got, want)) return null;
    const claims = JSON.parse(Buffer.from(parts[1], "base64url").toString());
    if (claims.exp * 1000 <= Date.now()) return null;
    return claims;
  }

  // Every access token issued so far stops working (they were signed with the old key).
  revokeAccess() {
    this.signingKey = crypto.randomBytes(32);
  }

  issueRefresh(userId, deviceId) {
    const token = this.random();
    this.refreshTokens.set(token, { userId, deviceId, valid: true });
    return token;
  }

  newDevice() {
    this.devices++;
    return `device-${this.devices}`;
  }

  // A signed-in session as a code exchange would give it.
  mintSession(ttl) {
    const deviceId = this.newDevice();
    return {
      access_jwt: this.issueAccess(USER.id, ttl),
      refresh_token: this.issueRefresh(USER.id, deviceId),
      user_id: USER.id,
      email: USER.email,
      device_id: deviceId,
      trust_level: USER.trustLevel,
      role: "ROLE_USER",
    };
  }
}
