// The fake service's HTTP/1.1 side.
//
// For the browser:
//   GET  /authorize?request=<id>  302 to the client's callback with code and state (or what
//                                 the "authorize" behaviour says instead)
// For the test (JSON in, JSON out):
//   POST /control/config          merge {authorize, refresh, accessTtl} into the behaviour
//   GET  /control/stats           {calls: {<method>: n}, last: {<method>: request},
//                                 arrived: {count, path, at}} (the Connect requests received)
//   GET  /control/wait?call=M&count=N   answers once method M has been called N times
//   POST /control/release         lets held calls go on; {released: n}
//   POST /control/session         a signed-in session ({accessTtl} optional), as ExchangeCode
//                                 would give it, with snake_case keys
//   POST /control/revoke-access   the service stops taking every access token issued so far
// Service modules add their own /control routes through state.controlRoutes (see session.mjs).
function json(res, status, body) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

async function readJSON(req) {
  let text = "";
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

function authorizePage(state, url, res) {
  const pending = state.pendingAuth.get(url.searchParams.get("request") ?? "");
  if (!pending) {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("unknown authorization request");
    return;
  }
  state.pendingAuth.delete(url.searchParams.get("request"));
  state.count("AuthorizePage");
  const target = new URL(pending.callbackUrl);
  switch (state.config.authorize) {
    case "deny":
      target.searchParams.set("error", "access_denied");
      target.searchParams.set("state", pending.state);
      break;
    case "wrong_state":
      target.searchParams.set("code", pending.code);
      target.searchParams.set("state", "forged-state");
      break;
    case "no_state":
      target.searchParams.set("code", pending.code);
      break;
    default:
      target.searchParams.set("code", pending.code);
      target.searchParams.set("state", pending.state);
  }
  res.writeHead(302, { location: target.href });
  res.end();
}

export function webHandler(state) {
  return async (req, res) => {
    const url = new URL(req.url, state.webBase);
    try {
      if (req.method === "GET" && url.pathname === "/authorize") {
        return authorizePage(state, url, res);
      }
      if (req.method === "POST" && url.pathname === "/control/config") {
        Object.assign(state.config, await readJSON(req));
        return json(res, 200, state.config);
      }
      if (req.method === "GET" && url.pathname === "/control/stats") {
        return json(res, 200, { calls: state.calls, last: state.last, arrived: state.arrived });
      }
      if (req.method === "GET" && url.pathname === "/control/wait") {
        await state.waitFor(url.searchParams.get("call"), Number(url.searchParams.get("count")));
        return json(res, 200, { calls: state.calls });
      }
      if (req.method === "POST" && url.pathname === "/control/release") {
        return json(res, 200, { released: state.release() });
      }
      if (req.method === "POST" && url.pathname === "/control/session") {
        const body = await readJSON(req);
        return json(res, 200, state.mintSession(body.accessTtl));
      }
      if (req.method === "POST" && url.pathname === "/control/revoke-access") {
        state.revokeAccess();
        return json(res, 200, {});
      }
      const route = state.controlRoutes.get(`${req.method} ${url.pathname}`);
      if (route) {
        const body = req.method === "POST" ? await readJSON(req) : {};
        return json(res, 200, await route(body, url));
      }
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
    } catch (err) {
      json(res, 500, { error: String(err) });
    }
  };
}
