import type { ScheduledTask } from '../services/scheduled';

export const MIN_INTERVAL_SECONDS = 60;
export const MODEL_TIERS = ['standard', 'reasoning'] as const;
const RUN_STATUSES = ['pending', 'running', 'success', 'failed'];

export function blankTask(): ScheduledTask {
  return {
    id: '',
    name: '',
    kind: 'interval',
    intervalSeconds: 3600,
    cronExpr: '0 9 * * *',
    projectId: '',
    projectRoot: '',
    prompt: '',
    modelFamily: 'standard',
    enabled: true,
    nextRunAt: 0,
    lastRunAt: 0,
  };
}

// Minute, hour, day of month, month, day of week: numbers, names, "*", lists, ranges and steps.
const CRON_FIELD = /^[0-9A-Za-z*?]+(?:[-/][0-9A-Za-z*]+)*(?:,[0-9A-Za-z*?]+(?:[-/][0-9A-Za-z*]+)*)*$/;

export function cronFieldCount(expr: string): number {
  const t = expr.trim();
  return t === '' ? 0 : t.split(/\s+/).length;
}

export type TaskProblem = 'name' | 'project' | 'interval' | 'cron' | 'prompt';

// What keeps the task from being saved, field by field; empty when it can be.
export function taskProblems(t: ScheduledTask): TaskProblem[] {
  const out: TaskProblem[] = [];
  if (t.name.trim() === '') out.push('name');
  if (t.projectRoot.trim() === '' && t.projectId.trim() === '') out.push('project');
  if (t.kind === 'interval') {
    if (!Number.isFinite(t.intervalSeconds) || t.intervalSeconds < MIN_INTERVAL_SECONDS) out.push('interval');
  } else {
    const fields = t.cronExpr.trim().split(/\s+/);
    if (cronFieldCount(t.cronExpr) !== 5 || !fields.every((f) => CRON_FIELD.test(f))) out.push('cron');
  }
  if (t.prompt.trim() === '') out.push('prompt');
  return out;
}

// A status the interface does not know reads as waiting.
export function runStatus(status: string): string {
  return RUN_STATUSES.includes(status) ? status : 'pending';
}

export function statusTone(status: string): 'default' | 'info' | 'success' | 'error' {
  switch (runStatus(status)) {
    case 'running':
      return 'info';
    case 'success':
      return 'success';
    case 'failed':
      return 'error';
    default:
      return 'default';
  }
}
