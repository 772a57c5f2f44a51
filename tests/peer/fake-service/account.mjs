// AccountService: the calls that need a signed-in user; each checks the bearer token.
import { Code, ConnectError } from "@connectrpc/connect";

// The claims of the request's bearer token, or an unauthenticated error.
export function requireUser(state, ctx) {
  const header = ctx.requestHeader.get("authorization") ?? "";
  const claims = header.startsWith("Bearer ") ? state.checkAccess(header.slice(7)) : null;
  if (!claims) throw new ConnectError("invalid or expired access token", Code.Unauthenticated);
  return claims;
}

export function register(router, state, pb) {
  router.service(pb.account.AccountService, {
    async listSessions(req, ctx) {
      state.count("ListSessions", {
        page: req.page,
        page_size: req.pageSize,
        project_root: req.projectRoot,
      });
      requireUser(state, ctx);
      return { sessions: [], total: 0n };
    },
  });
}
