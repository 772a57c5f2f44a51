// ScheduledTaskService: tasks and their runs kept in memory; each call checks the bearer token.
//
// Runs. A run is created "pending" when an enabled task falls due (checked at every ClaimDueRuns:
// its next run time has passed; the next one is then computed from now, interval or cron), when
// RunScheduledTaskNow asks for one, or by the test (POST /control/scheduled/due). ClaimDueRuns
// hands out at most `max` pending runs, oldest first, and marks them "running"; ReportRunResult
// takes one result for a running run ("success" or "failed"). A report for a run that already
// has its result is refused with failed_precondition, for an unknown run with not_found.
//
// Behaviour (POST /control/config):
//   {scheduled: "ok" | "hold" | "fail"}        the six calls of the interface
//   {scheduledClaim: "ok" | "fail"}            ClaimDueRuns
//   {scheduledReport: "ok" | "hold" | "fail"}  ReportRunResult; "hold" keeps the call until
//                                              POST /control/release
//   {scheduledReoffer: true}                   ClaimDueRuns also hands out runs still "running"
//                                              (as a service whose claims lapsed would)
//   {scheduledClaimFlood: n}                   ClaimDueRuns answers n empty runs "flood-<i>",
//                                              whatever was asked (as a broken service would)
//
// For the test:
//   POST /control/scheduled/due {runs: [{project_root, user_prompt, model_family?, task_id?}]}
//       queues pending runs, in order -> {ids}
//   POST /control/scheduled/make-due {task_id}  the task falls due at the next claim
//   GET  /control/scheduled/log -> {tasks, runs, claims: [{max, run_ids, running_before}],
//       reports: [{run_id, success, session_id, error, accepted}]}
//   Counts for GET /control/wait: "ClaimDueRuns", "ReportRunResult", "ReportRunResult:accepted".
import { Code, ConnectError } from "@connectrpc/connect";
import { requireUser } from "./account.mjs";

function fail(message, code) {
  throw new ConnectError(message, code);
}

// One field of a five-field cron expression: the values it allows, or null when malformed.
function cronField(text, min, max) {
  const allowed = new Set();
  for (const part of text.split(",")) {
    const m = /^(\*|(\d+)(?:-(\d+))?)(?:\/(\d+))?$/.exec(part);
    if (!m) return null;
    let lo = min;
    let hi = max;
    if (m[1] !== "*") {
      lo = Number(m[2]);
      hi = m[3] !== undefined ? Number(m[3]) : m[4] !== undefined ? max : lo;
    }
    const step = m[4] !== undefined ? Number(m[4]) : 1;
    if (lo < min || hi > max || lo > hi || step < 1) return null;
    for (let v = lo; v <= hi; v += step) allowed.add(v);
  }
  return allowed;
}

export function parseCron(expr) {
  const fields = String(expr).trim().split(/\s+/);
  if (fields.length !== 5) return null;
  const [minute, hour, dom, month, dow] = [
    cronField(fields[0], 0, 59), cronField(fields[1], 0, 23), cronField(fields[2], 1, 31),
    cronField(fields[3], 1, 12), cronField(fields[4], 0, 7),
  ];
  if (!minute || !hour || !dom || !month || !dow) return null;
  if (dow.has(7)) dow.add(0);
  return { minute, hour, dom, month, dow, domAny: fields[2] === "*", dowAny: fields[4] === "*" };
}

// The first minute after `from` (ms) that the expression matches, in local time.
function nextCron(cron, from) {
  const t = new Date(from);
  t.setSeconds(0, 0);
  t.setMinutes(t.getMinutes() + 1);
  for (let i = 0; i < 366 * 24 * 60; i++) {
    const dayOk = cron.domAny || cron.dowAny
      ? cron.dom.has(t.getDate()) && cron.dow.has(t.getDay())
      : cron.dom.has(t.getDate()) || cron.dow.has(t.getDay());
    if (cron.month.has(t.getMonth() + 1) && dayOk && cron.hour.has(t.getHours()) &&
        cron.minute.has(t.getMinutes())) {
      return t.getTime();
    }
    t.setMinutes(t.getMinutes() + 1);
  }
  return 0;
}

export function register(router, state, pb) {
  const { ScheduledTaskService, ScheduleKind, RunStatus } = pb.scheduled;
  const tasks = new Map(); // id -> task (plain fields, times as numbers)
  const runs = new Map(); // id -> run, in creation order
  const claims = [];
  const reports = [];
  let nextTask = 0;
  let nextRun = 0;

  async function begin(call, req, ctx) {
    state.count(call, req);
    requireUser(state, ctx);
    const mode = state.config.scheduled ?? "ok";
    if (mode === "hold") await state.hold();
    if (mode === "fail") fail(`${call} failed`, Code.Internal);
  }
  const find = (id) => {
    const t = tasks.get(id);
    if (!t) fail("scheduled task not found", Code.NotFound);
    return t;
  };
  const nextRunAt = (t, from) => {
    if (t.scheduleKind === ScheduleKind.CRON) return nextCron(parseCron(t.cronExpr), from);
    return from + Number(t.intervalSeconds) * 1000;
  };
  const taskMessage = (t) => ({ ...t, intervalSeconds: BigInt(t.intervalSeconds),
    nextRunAtUnixMs: BigInt(t.enabled ? t.nextRunAtUnixMs : 0), lastRunAtUnixMs: BigInt(t.lastRunAtUnixMs),
    createdAtUnixMs: BigInt(t.createdAtUnixMs), updatedAtUnixMs: BigInt(t.updatedAtUnixMs) });
  const runMessage = (r) => ({ id: r.id, taskId: r.taskId, status: r.status, sessionId: r.sessionId,
    error: r.error, startedAtUnixMs: BigInt(r.startedAtUnixMs), finishedAtUnixMs: BigInt(r.finishedAtUnixMs),
    triggeredManually: r.triggeredManually });
  const statusWord = (s) => ({ [RunStatus.PENDING]: "pending", [RunStatus.RUNNING]: "running",
    [RunStatus.SUCCESS]: "success", [RunStatus.FAILED]: "failed" })[s] ?? "";

  function addRun(fields) {
    const run = { id: `run-${++nextRun}`, taskId: "", status: RunStatus.PENDING, sessionId: "",
      error: "", startedAtUnixMs: 0, finishedAtUnixMs: 0, triggeredManually: false, projectId: "",
      projectRoot: "", userPrompt: "", modelFamily: "", ...fields };
    runs.set(run.id, run);
    return run;
  }
  const runOf = (t, manual) => addRun({ taskId: t.id, triggeredManually: manual, projectId: t.projectId,
    projectRoot: t.projectRoot, userPrompt: t.userPrompt, modelFamily: t.modelFamily });

  function check(t) {
    if (!t || !String(t.name ?? "").trim()) fail("name is required", Code.InvalidArgument);
    if (t.scheduleKind === ScheduleKind.CRON) {
      if (!parseCron(t.cronExpr)) fail("cron_expr must have five valid fields", Code.InvalidArgument);
    } else if (t.scheduleKind === ScheduleKind.INTERVAL) {
      if (Number(t.intervalSeconds) < 60) fail("interval_seconds must be at least 60", Code.InvalidArgument);
    } else {
      fail("schedule_kind is required", Code.InvalidArgument);
    }
  }

  router.service(ScheduledTaskService, {
    async listScheduledTasks(req, ctx) {
      await begin("ListScheduledTasks", {}, ctx);
      return { tasks: [...tasks.values()].map(taskMessage) };
    },
    async upsertScheduledTask(req, ctx) {
      const t = req.task;
      await begin("UpsertScheduledTask", t ? {
        id: t.id, name: t.name, schedule_kind: t.scheduleKind, interval_seconds: Number(t.intervalSeconds),
        cron_expr: t.cronExpr, project_id: t.projectId, project_root: t.projectRoot,
        user_prompt: t.userPrompt, model_family: t.modelFamily, enabled: t.enabled,
        next_run_at_unix_ms: Number(t.nextRunAtUnixMs), created_at_unix_ms: Number(t.createdAtUnixMs),
      } : null, ctx);
      check(t);
      const now = Date.now();
      const old = t.id ? find(t.id) : null;
      const stored = {
        id: old ? old.id : `task-${++nextTask}`, name: t.name, scheduleKind: t.scheduleKind,
        intervalSeconds: Number(t.intervalSeconds), cronExpr: t.cronExpr, projectId: t.projectId,
        projectRoot: t.projectRoot, userPrompt: t.userPrompt, modelFamily: t.modelFamily,
        enabled: t.enabled, lastRunAtUnixMs: old?.lastRunAtUnixMs ?? 0,
        createdAtUnixMs: old?.createdAtUnixMs ?? now, updatedAtUnixMs: now,
      };
      stored.nextRunAtUnixMs = nextRunAt(stored, now);
      tasks.set(stored.id, stored);
      return { id: stored.id, nextRunAtUnixMs: BigInt(stored.enabled ? stored.nextRunAtUnixMs : 0) };
    },
    async deleteScheduledTask(req, ctx) {
      await begin("DeleteScheduledTask", { id: req.id }, ctx);
      find(req.id);
      tasks.delete(req.id);
      for (const [id, r] of runs) if (r.taskId === req.id && r.status === RunStatus.PENDING) runs.delete(id);
      return {};
    },
    async setScheduledTaskEnabled(req, ctx) {
      await begin("SetScheduledTaskEnabled", { id: req.id, enabled: req.enabled }, ctx);
      const t = find(req.id);
      t.enabled = req.enabled;
      t.updatedAtUnixMs = Date.now();
      if (t.enabled) t.nextRunAtUnixMs = nextRunAt(t, Date.now());
      return { nextRunAtUnixMs: BigInt(t.enabled ? t.nextRunAtUnixMs : 0) };
    },
    async runScheduledTaskNow(req, ctx) {
      await begin("RunScheduledTaskNow", { id: req.id }, ctx);
      return { run: runMessage(runOf(find(req.id), true)) };
    },
    async listScheduledTaskRuns(req, ctx) {
      await begin("ListScheduledTaskRuns", { task_id: req.taskId, page: req.page, page_size: req.pageSize }, ctx);
      const all = [...runs.values()].filter((r) => r.taskId === req.taskId).reverse();
      const size = Math.min(Math.max(req.pageSize || 20, 1), 100);
      const page = Math.max(req.page || 1, 1);
      return { runs: all.slice((page - 1) * size, page * size).map(runMessage), total: all.length };
    },
    async claimDueRuns(req, ctx) {
      state.count("ClaimDueRuns", { max: req.max });
      requireUser(state, ctx);
      if ((state.config.scheduledClaim ?? "ok") === "fail") fail("claim failed", Code.Unavailable);
      const flood = state.config.scheduledClaimFlood ?? 0;
      if (flood > 0) return { runs: Array.from({ length: flood }, (_, i) => ({ runId: `flood-${i}` })) };
      const now = Date.now();
      for (const t of tasks.values()) {
        if (t.enabled && t.nextRunAtUnixMs > 0 && t.nextRunAtUnixMs <= now) {
          runOf(t, false);
          t.nextRunAtUnixMs = nextRunAt(t, now);
        }
      }
      const running = [...runs.values()].filter((r) => r.status === RunStatus.RUNNING);
      const offered = [...runs.values()].filter((r) => r.status === RunStatus.PENDING ||
        (state.config.scheduledReoffer && r.status === RunStatus.RUNNING));
      const taken = offered.slice(0, Math.max(0, Math.min(req.max, 100)));
      for (const r of taken) {
        r.status = RunStatus.RUNNING;
        r.startedAtUnixMs = now;
        r.claims = (r.claims ?? 0) + 1;
      }
      claims.push({ max: req.max, run_ids: taken.map((r) => r.id), running_before: running.length });
      return { runs: taken.map((r) => ({ runId: r.id, taskId: r.taskId, projectId: r.projectId,
        projectRoot: r.projectRoot, userPrompt: r.userPrompt, modelFamily: r.modelFamily })) };
    },
    async reportRunResult(req, ctx) {
      state.count("ReportRunResult", { run_id: req.runId });
      requireUser(state, ctx);
      const entry = { run_id: req.runId, success: req.success, session_id: req.sessionId,
        error: req.error, accepted: false };
      reports.push(entry);
      const mode = state.config.scheduledReport ?? "ok";
      if (mode === "hold") await state.hold();
      if (mode === "fail") fail("report failed", Code.Unavailable);
      const r = runs.get(req.runId);
      if (!r) fail("run not found", Code.NotFound);
      if (r.status !== RunStatus.RUNNING) fail("run already has its result", Code.FailedPrecondition);
      r.status = req.success ? RunStatus.SUCCESS : RunStatus.FAILED;
      r.sessionId = req.sessionId;
      r.error = req.error;
      r.finishedAtUnixMs = Date.now();
      const t = tasks.get(r.taskId);
      if (t) t.lastRunAtUnixMs = r.finishedAtUnixMs;
      entry.accepted = true;
      state.count("ReportRunResult:accepted");
      return {};
    },
  });

  state.controlRoutes.set("POST /control/scheduled/due", (body) => {
    const ids = (body.runs ?? []).map((r) => addRun({ taskId: r.task_id ?? "", projectRoot: r.project_root ?? "",
      userPrompt: r.user_prompt ?? "", modelFamily: r.model_family ?? "", projectId: r.project_id ?? "" }).id);
    return { ids };
  });
  state.controlRoutes.set("POST /control/scheduled/make-due", (body) => {
    const t = tasks.get(body.task_id);
    if (t) t.nextRunAtUnixMs = Date.now();
    return { ok: Boolean(t) };
  });
  state.controlRoutes.set("GET /control/scheduled/log", () => ({
    tasks: [...tasks.values()],
    runs: [...runs.values()].map((r) => ({ id: r.id, task_id: r.taskId, status: statusWord(r.status),
      session_id: r.sessionId, error: r.error, triggered_manually: r.triggeredManually,
      project_root: r.projectRoot, user_prompt: r.userPrompt, claims: r.claims ?? 0 })),
    claims,
    reports,
  }));
}
