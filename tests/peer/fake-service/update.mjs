// AccountService.GetClientUpdateDirective: unimplemented, as a service without updates answers,
// until a directive is set with
//   POST /control/update/directive  {<ClientUpdateDirective as proto JSON>} ({} for none)
// and what each call asked: GET /control/update/requests -> [{currentVersion, platform, arch}]
import { Code, ConnectError } from "@connectrpc/connect";

export function register(router, state, pb) {
  let directive = null;
  const requests = [];
  router.rpc(pb.account.AccountService.method.getClientUpdateDirective, async (req) => {
    requests.push({ currentVersion: req.currentVersion, platform: req.platform, arch: req.arch });
    if (directive === null) throw new ConnectError("no update directive", Code.Unimplemented);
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
