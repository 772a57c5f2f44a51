// RoutineService: routines kept in memory, for one project root or global; each call checks the
// bearer token.
//
// Behaviour (POST /control/config): {routines: "ok" | "hold" | "fail"}; "hold" keeps a call until
// POST /control/release, "fail" answers with an internal error.
import { Code, ConnectError } from "@connectrpc/connect";
import { requireUser } from "./account.mjs";

function fail(message, code) {
  throw new ConnectError(message, code);
}

const entriesJSON = (list) =>
  list.map((e) => ({ pattern: e.pattern, enabled: e.enabled, reason: e.reason }));

// The routine as the test reads it back from /control/stats, snake_case keys.
function routineJSON(r) {
  if (!r) return null;
  const p = r.permissions;
  return {
    id: r.id, project_root: r.projectRoot, name: r.name, description: r.description,
    instructions: r.instructions, enabled: r.enabled, default_enabled: r.defaultEnabled,
    created_at_unix_ms: Number(r.createdAtUnixMs), updated_at_unix_ms: Number(r.updatedAtUnixMs),
    permissions: p ? {
      mode: p.mode, command_whitelist: entriesJSON(p.commandWhitelist),
      command_blacklist: entriesJSON(p.commandBlacklist), dir_whitelist: entriesJSON(p.dirWhitelist),
      dir_blacklist: entriesJSON(p.dirBlacklist),
    } : null,
  };
}

export function register(router, state, pb) {
  const m = pb.routines.RoutineService.method;
  const routines = new Map(); // id -> the stored Routine message
  let next = 0;

  async function begin(call, req, ctx) {
    state.count(call, req);
    requireUser(state, ctx);
    const mode = state.config.routines ?? "ok";
    if (mode === "hold") await state.hold();
    if (mode === "fail") fail(`${call} failed`, Code.Internal);
  }
  const find = (id) => {
    const r = routines.get(id);
    if (!r) fail("routine not found", Code.NotFound);
    return r;
  };

  router.rpc(m.listRoutines, async (req, ctx) => {
    await begin("ListRoutines", { project_root: req.projectRoot, include_global: req.includeGlobal }, ctx);
    const all = [...routines.values()];
    // The project's routines first, then the global ones.
    const own = req.projectRoot ? all.filter((r) => r.projectRoot === req.projectRoot) : [];
    const global = req.includeGlobal || !req.projectRoot ? all.filter((r) => r.projectRoot === "") : [];
    return { routines: [...own, ...global] };
  });

  router.rpc(m.getRoutine, async (req, ctx) => {
    await begin("GetRoutine", { id: req.id }, ctx);
    return { routine: find(req.id) };
  });

  router.rpc(m.upsertRoutine, async (req, ctx) => {
    await begin("UpsertRoutine", { routine: routineJSON(req.routine) }, ctx);
    const r = req.routine;
    if (!r) fail("routine required", Code.InvalidArgument);
    const now = BigInt(Date.now());
    if (r.id) {
      const old = find(r.id);
      r.createdAtUnixMs = old.createdAtUnixMs;
    } else {
      r.id = `rt-${++next}`;
      r.createdAtUnixMs = now;
    }
    r.updatedAtUnixMs = now;
    routines.set(r.id, r);
    return { id: r.id };
  });

  router.rpc(m.deleteRoutine, async (req, ctx) => {
    await begin("DeleteRoutine", { id: req.id }, ctx);
    find(req.id);
    routines.delete(req.id);
    return {};
  });

  router.rpc(m.setRoutineEnabled, async (req, ctx) => {
    await begin("SetRoutineEnabled", { id: req.id, enabled: req.enabled }, ctx);
    find(req.id).enabled = req.enabled;
    return {};
  });
}
