import { method } from './call';
import { asRecord, bool, list, num, text, timeMs } from './normalize';

const call = method('scheduledsvc', 'Service');

export type ScheduleKind = 'interval' | 'cron';

export interface ScheduledTask {
  id: string;
  name: string;
  kind: ScheduleKind;
  intervalSeconds: number;
  cronExpr: string;
  projectId: string;
  projectRoot: string;
  prompt: string;
  modelFamily: string;
  enabled: boolean;
  nextRunAt: number;
  lastRunAt: number;
}

export interface TaskRun {
  id: string;
  status: string;
  sessionId: string;
  error: string;
  startedAt: number;
  finishedAt: number;
  manual: boolean;
}

export interface RunsPage {
  runs: TaskRun[];
  total: number;
}

export function toTask(v: unknown): ScheduledTask {
  const r = asRecord(v);
  return {
    id: text(r.id),
    name: text(r.name),
    kind: text(r.schedule_kind) === 'cron' ? 'cron' : 'interval',
    intervalSeconds: num(r.interval_seconds),
    cronExpr: text(r.cron_expr),
    projectId: text(r.project_id),
    projectRoot: text(r.project_root),
    prompt: text(r.user_prompt),
    modelFamily: text(r.model_family),
    enabled: bool(r.enabled),
    nextRunAt: timeMs(r.next_run_at_unix_ms),
    lastRunAt: timeMs(r.last_run_at_unix_ms),
  };
}

export function toRun(v: unknown): TaskRun {
  const r = asRecord(v);
  return {
    id: text(r.id),
    status: text(r.status),
    sessionId: text(r.session_id),
    error: text(r.error),
    startedAt: timeMs(r.started_at_unix_ms),
    finishedAt: timeMs(r.finished_at_unix_ms),
    manual: bool(r.triggered_manually),
  };
}

// The service keeps the due times; the prompt is sent as written.
export function taskToWire(t: ScheduledTask) {
  return {
    id: t.id,
    name: t.name.trim(),
    schedule_kind: t.kind,
    interval_seconds: Math.round(t.intervalSeconds),
    cron_expr: t.cronExpr.trim(),
    project_id: t.projectId,
    project_root: t.projectRoot,
    user_prompt: t.prompt,
    model_family: t.modelFamily,
    enabled: t.enabled,
  };
}

export const listTasks = async () => list(await call('ListScheduledTasks'), toTask);
export const upsertTask = async (t: ScheduledTask) => {
  const r = asRecord(await call('UpsertScheduledTask', taskToWire(t)));
  return { id: text(r.id), nextRunAt: timeMs(r.next_run_at_unix_ms) };
};
export const deleteTask = async (id: string) => void (await call('DeleteScheduledTask', id));
export const setTaskEnabled = async (id: string, enabled: boolean) =>
  timeMs(asRecord(await call('SetScheduledTaskEnabled', id, enabled)).next_run_at_unix_ms);
export const runTaskNow = async (id: string) => toRun(await call('RunScheduledTaskNow', id));
export const listRuns = async (taskId: string, page: number, pageSize: number): Promise<RunsPage> => {
  const r = asRecord(await call('ListScheduledTaskRuns', taskId, page, pageSize));
  return { runs: list(r.runs, toRun), total: num(r.total) };
};
