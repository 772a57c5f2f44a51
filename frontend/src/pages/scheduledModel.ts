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

// How a run's outcome reads: the client reports its texts to the service in one language, so
// the known ones are told by key in the user's language and their own words go to the details.
export interface RunOutcomeText {
  key: string;
  params: Record<string, string | number>;
  // The error's own words, shown only when asked for; empty when the sentence says it all.
  details: string;
}

const CJK = /[\u3400-\u9fff]/;

// The code word an RPC error begins with ("internal: ...", "unavailable: ..."): the service's
// classification, not words for the user.
const RPC_CODE_WORD =
  /^(?:canceled|cancelled|unknown|invalid_argument|deadline_exceeded|not_found|already_exists|permission_denied|resource_exhausted|failed_precondition|aborted|out_of_range|unimplemented|internal|unavailable|data_loss|unauthenticated):\s*/i;

export function withoutCodeWord(text: string): string {
  let out = text.trim();
  // A wrapped error may carry several ("internal: unavailable: ...").
  for (let m = RPC_CODE_WORD.exec(out); m && m[0].length < out.length; m = RPC_CODE_WORD.exec(out)) out = out.slice(m[0].length);
  return out;
}

type RunTextRule = [RegExp, string, (m: RegExpMatchArray) => Record<string, string | number>];

// The texts the client reports, by their fixed words.
const RUN_ERRORS: RunTextRule[] = [
  [/^客户端退出，本次未执行$/, 'clientExiting', () => ({})],
  [/^(?:会话执行能力未注入|agent service unavailable)$/, 'runnerMissing', () => ({})],
  [/^服务端一次下发的运行超过 \d+ 个，本次未执行$/, 'tooMany', () => ({})],
  [/^客户端在执行期间异常退出/, 'clientCrashed', () => ({})],
  [/^本机无法记录定时任务运行状态，未执行/, 'unrecorded', () => ({})],
  [/^执行定时任务时发生 panic/, 'runCrashed', () => ({})],
  [/^执行超过 (\S+) 上限被中止/, 'timeLimit', (m) => ({ limit: m[1] })],
  [/^定时任务缺少项目根路径/, 'noProjectRoot', () => ({})],
  [/^定时任务缺少 prompt/, 'noPrompt', () => ({})],
  [/^发起会话失败/, 'startFailed', () => ({})],
  [/^会话句柄缺少 client session id$/, 'noHandle', () => ({})],
  [/^读取会话状态失败/, 'stateUnreadable', () => ({})],
  [/^等待会话结束被中止/, 'waitAborted', () => ({})],
  [/^会话执行出错: 未提供错误信息$/, 'sessionErrorNoReason', () => ({})],
  [/^会话执行出错: ([\s\S]*)$/, 'sessionError', (m) => ({ reason: withoutCodeWord(m[1]) })],
  [/^会话被取消$/, 'cancelled', () => ({})],
  [/^会话已完成但未取得服务端会话 id$/, 'noServerId', () => ({})],
  [/^会话以未预期状态结束: "([^"]*)"$/, 'unexpectedEnd', (m) => ({ status: m[1] })],
];

const REFUSED_NOTE = /^(\d+) 个步骤被拒绝/;

// What a run's row says beside its status: for a failed run why, for a successful one the
// requests it had refused for want of someone to approve them.
export function runOutcomeText(status: string, error: string, locale: string): RunOutcomeText | null {
  const text = error.trim();
  const s = runStatus(status);
  if (s === 'success') {
    const m = REFUSED_NOTE.exec(text);
    return m ? { key: 'scheduled.runs.refused', params: { count: Number(m[1]) }, details: '' } : null;
  }
  if (s !== 'failed') return null;
  if (text === '') return { key: 'scheduled.runs.errors.unknown', params: {}, details: '' };
  for (const [pattern, name, params] of RUN_ERRORS) {
    const m = pattern.exec(text);
    if (!m) continue;
    return { key: `scheduled.runs.errors.${name}`, params: params(m), details: text };
  }
  // A text this client does not know: shown as it is when it reads in the user's language.
  if (!locale.startsWith('zh') && CJK.test(text)) return { key: 'scheduled.runs.errors.unknown', params: {}, details: text };
  const words = withoutCodeWord(text);
  return { key: 'scheduled.runs.errors.other', params: { text: words }, details: words === text ? '' : text };
}
