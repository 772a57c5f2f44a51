// AuthService: browser sign-in with PKCE, refresh with behaviours the test selects, sign-out.
import crypto from "node:crypto";
import { Code, ConnectError } from "@connectrpc/connect";
import { USER } from "./state.mjs";

function fail(message, code) {
  throw new ConnectError(message, code);
}

// The callback must be the client's loopback listener.
function checkCallback(raw) {
  let url;
  try {
    url = new URL(raw);
  } catch {
    fail("callback_url is not a url", Code.InvalidArgument);
  }
  if (url.protocol !== "http:" || url.hostname !== "127.0.0.1" || url.pathname !== "/callback") {
    fail("callback_url must be http://127.0.0.1:<port>/callback", Code.InvalidArgument);
  }
}

export function register(router, state, pb) {
  const { AuthService, Role } = pb.auth;

  async function refresh(req) {
    state.count("Refresh", { refresh_token: req.refreshToken });
    let mode = state.config.refresh;
    // The token is judged on arrival; a held call then answers as if it had taken long.
    const entry = state.refreshTokens.get(req.refreshToken);
    const valid = entry?.valid === true;
    if (mode === "hold") {
      await state.hold();
      mode = "ok";
    }
    switch (mode) {
      case "expired":
        fail("refresh token expired", Code.Unauthenticated);
      case "invalid":
        fail("refresh token revoked", Code.Unauthenticated);
      case "required":
        fail("refresh token required", Code.InvalidArgument);
      case "unavailable":
        fail("service under maintenance", Code.Unavailable);
    }
    if (!valid) fail("invalid refresh token", Code.Unauthenticated);
    const access = state.issueAccess(entry.userId);
    if (mode === "no_refresh_token") {
      return { accessJwt: access, expiresIn: BigInt(state.config.accessTtl) };
    }
    entry.valid = false; // rotation: the old token is spent
    return {
      accessJwt: access,
      refreshToken: state.issueRefresh(entry.userId, entry.deviceId),
      expiresIn: BigInt(state.config.accessTtl),
      role: Role.USER,
      userId: USER.id,
      email: USER.email,
      deviceId: entry.deviceId,
      trustLevel: USER.trustLevel,
      lastActiveUnixMs: BigInt(Date.now()),
    };
  }

  router.service(AuthService, {
    async authorize(req) {
      state.count("Authorize", {
        code_challenge: req.codeChallenge,
        code_challenge_method: req.codeChallengeMethod,
        callback_url: req.callbackUrl,
        state: req.state,
        client_id: req.clientId,
      });
      if (req.clientId !== "fenwyr") fail("unknown client_id", Code.InvalidArgument);
      if (req.codeChallengeMethod !== "S256") fail("only S256 is supported", Code.InvalidArgument);
      if (!/^[A-Za-z0-9_-]{43}$/.test(req.codeChallenge)) {
        fail("code_challenge is not a S256 challenge", Code.InvalidArgument);
      }
      if (!req.state) fail("state is required", Code.InvalidArgument);
      checkCallback(req.callbackUrl);
      const id = state.random();
      const code = state.random();
      state.codes.set(code, { challenge: req.codeChallenge, used: false });
      state.pendingAuth.set(id, { callbackUrl: req.callbackUrl, state: req.state, code });
      return { redirectUrl: `${state.webBase}/authorize?request=${id}`, expiresIn: 600n };
    },

    async exchangeCode(req) {
      state.count("ExchangeCode", {
        code: req.code,
        code_verifier: req.codeVerifier,
        device_label: req.deviceLabel,
        device_fingerprint: req.deviceFingerprint,
        platform: req.platform,
      });
      if (state.config.exchange === "hold") await state.hold();
      const entry = state.codes.get(req.code);
      if (!entry || entry.used) fail("invalid authorization code", Code.InvalidArgument);
      entry.used = true;
      const challenge = crypto.createHash("sha256").update(req.codeVerifier).digest("base64url");
      if (challenge !== entry.challenge) {
        fail("code_verifier does not match the challenge", Code.InvalidArgument);
      }
      const deviceId = state.newDevice();
      return {
        accessJwt: state.issueAccess(USER.id),
        refreshToken: state.issueRefresh(USER.id, deviceId),
        expiresIn: BigInt(state.config.accessTtl),
        role: Role.USER,
        userId: USER.id,
        email: USER.email,
        trustLevel: USER.trustLevel,
        deviceId,
      };
    },

    refresh,

    async logout(req) {
      state.count("Logout", { refresh_token: req.refreshToken, all_devices: req.allDevices });
      const entry = state.refreshTokens.get(req.refreshToken);
      if (entry) entry.valid = false;
      return {};
    },
  });
}
