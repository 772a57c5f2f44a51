// The account calls behind the interface's home, templates and model pickers, the announcements
// of AdminService, and the remote session calls (detail, interruption, the tool summary). Each checks the bearer token.
//
// Behaviour (POST /control/config): {catalog: "ok" | "hold" | "fail"}; "hold" keeps a call until
// POST /control/release, "fail" answers with an internal error.
import { Code, ConnectError } from "@connectrpc/connect";
import { requireUser } from "./account.mjs";
import { USER } from "./state.mjs";

export const ANNOUNCEMENTS = [
  { id: "ann-maint", title: "Maintenance tonight", content: "The service restarts at 23:00.", severity: 2, active: true },
  { id: "ann-new", title: "New models", content: "Two new modes are available.", severity: 1, active: true },
  { id: "ann-outage", title: "Degraded search", content: "Search is slow.", severity: 3, active: true },
  { id: "ann-plain", title: "Plain", content: "No severity.", severity: 0, active: true },
  { id: "ann-old", title: "Old news", content: "Inactive.", severity: 1, active: false },
];

const MODES = [
  { key: "standard", nameZh: "标准", nameEn: "Standard", descZh: "日常", descEn: "Everyday", tier: "standard", sortOrder: 1 },
  { key: "deep", nameZh: "深度", nameEn: "Deep", descZh: "推理", descEn: "Reasoning", tier: "reasoning", sortOrder: 2 },
];

const TEMPLATES = [
  {
    id: "tpl-disk", titleZh: "磁盘", titleEn: "Disk space", descriptionZh: "", descriptionEn: "Why is the disk full?",
    promptZh: "检查磁盘", promptEn: "Check the disk", tools: ["read_file", "run_command"], sortOrder: 1,
  },
  { id: "tpl-none", titleZh: "", titleEn: "No tools", promptEn: "Just talk", sortOrder: 2 },
];

async function behave(state, call, request) {
  state.count(call, request);
  const mode = state.config.catalog ?? "ok";
  if (mode === "hold") await state.hold();
  if (mode === "fail") throw new ConnectError(`${call} failed`, Code.Internal);
}

export function register(router, state, pb) {
  const account = pb.account.AccountService.method;
  const admin = pb.admin.AdminService.method;

  router.rpc(account.getAccount, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "GetAccount", {});
    return { userId: USER.id, email: USER.email, balance: 42.5 };
  });
  router.rpc(account.listModelModes, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "ListModelModes", {});
    return { modes: MODES };
  });
  router.rpc(account.listDiagnosisTemplates, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "ListDiagnosisTemplates", {});
    return { templates: TEMPLATES };
  });
  router.rpc(account.interruptSession, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "InterruptSession", { session_id: req.sessionId });
    if (req.sessionId !== "remote-1") throw new ConnectError("session not found", Code.NotFound);
    return { previousStatus: "active", status: "interrupted" };
  });
  router.rpc(account.getSessionDetail, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "GetSessionDetail", { session_id: req.sessionId });
    if (req.sessionId !== "remote-1") return {};
    return {
      session: { id: "remote-1", title: "Disk check", status: "completed", projectRoot: "/srv/app",
        modelFamily: "standard", createdAtUnixMs: 1700000000000n, endedAtUnixMs: 1700000060000n },
      usages: [{ id: "u1", sessionId: "remote-1", model: "m1", promptTokens: 10n, completionTokens: 5n,
        costCredit: 0.25, status: "ok", roundNo: 1, createdAtUnixMs: 1700000001000n, cacheReadTokens: 3n }],
      messages: [
        { id: "m1", role: "user", content: "why?", roundNo: 1, createdAtUnixMs: 1700000000500n },
        { id: "m2", role: "assistant", content: "", roundNo: 1,
          contentBlocks: [{ kind: "text", text: "a", blockId: "b1" }, { kind: "reasoning", text: "b" }] },
      ],
    };
  });
  router.rpc(account.reportToolExecutionSummary, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "ReportToolExecutionSummary", {
      session_id: req.sessionId, project_root: req.projectRoot, total_count: req.totalCount,
      failed_count: req.failedCount, truncated_count: req.truncatedCount, is_fork: req.isFork,
      recent_items: req.recentItems.map((i) => ({ tool_name: i.toolName, target_path: i.targetPath,
        success: i.success, truncated: i.truncated, duration_ms: Number(i.durationMs), authz_result: i.authzResult })),
    });
    return {};
  });
  router.rpc(admin.listAnnouncements, async (req, ctx) => {
    requireUser(state, ctx);
    await behave(state, "ListAnnouncements", { active_only: req.activeOnly });
    return { announcements: ANNOUNCEMENTS.filter((a) => a.active || !req.activeOnly) };
  });
}
