// AccountService.GetClientUpdateDirective: answers with the directive last set by
//   POST /control/update/directive  {<ClientUpdateDirective as proto JSON>} ({} for none)
// and keeps what each call asked: GET /control/update/requests -> [{currentVersion, platform, arch}]
export function register(router, state, pb) {
  let directive = {};
  const requests = [];
  router.rpc(pb.account.AccountService.method.getClientUpdateDirective, async (req) => {
    requests.push({ currentVersion: req.currentVersion, platform: req.platform, arch: req.arch });
    if (Object.keys(directive).length === 0) return {};
    const d = { ...directive };
    if (d.revisionUnixMs !== undefined) d.revisionUnixMs = BigInt(d.revisionUnixMs);
    return { directive: d };
  });
  state.controlRoutes.set("POST /control/update/directive", (body) => {
    directive = body;
    return {};
  });
  state.controlRoutes.set("GET /control/update/requests", () => requests);
}
