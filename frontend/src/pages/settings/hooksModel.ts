import type { Hook, HookRun } from '../../services/hooks';

export const HOOK_TIMEOUT_DEFAULT_MS = 10000;
export const HOOK_TIMEOUT_MAX_MS = 60000;

// A text to show: a dictionary key under settings.hooks and its values.
export interface Sentence {
  key: string;
  params?: Record<string, unknown>;
}

export interface HookProblems {
  name?: string;
  target?: string;
  timeout?: string;
}

// The time-out field: a whole number of milliseconds, 0 or more; null for anything else.
export function parseTimeout(input: string): number | null {
  const t = input.trim();
  if (t === '') return 0;
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}

// What a hook runs under: its own time-out up to a minute, else ten seconds.
export function effectiveTimeoutMs(ms: number): number {
  return ms > 0 ? Math.min(ms, HOOK_TIMEOUT_MAX_MS) : HOOK_TIMEOUT_DEFAULT_MS;
}

// The service's own checks, so that the editor says what is wrong before anything is sent. Keys
// are under settings.hooks.problems.
export function hookProblems(h: Pick<Hook, 'name' | 'action' | 'command' | 'url'>, timeout: string): HookProblems {
  const out: HookProblems = {};
  if (h.name.trim() === '') out.name = 'problems.nameRequired';
  if (h.action === 'command' && h.command.trim() === '') out.target = 'problems.commandRequired';
  if (h.action === 'webhook') {
    const url = h.url.trim();
    if (!url.startsWith('http://') && !url.startsWith('https://')) out.target = 'problems.urlInvalid';
  }
  if (parseTimeout(timeout) === null) out.timeout = 'problems.timeoutInvalid';
  return out;
}

export type RunOutcome = 'succeeded' | 'failed' | 'timedOut' | 'dropped';

const DROPPED = /^待执行的钩子过多，已丢弃最早的 (\d+) 次投递，未执行$/;

export function runOutcome(run: Pick<HookRun, 'success' | 'timedOut' | 'errorMessage'>): RunOutcome {
  if (run.success) return 'succeeded';
  if (run.timedOut) return 'timedOut';
  if (DROPPED.test(run.errorMessage)) return 'dropped';
  return 'failed';
}

// Why a webhook's redirect was not followed, as the service words it.
const REDIRECT_NOTES: Array<[RegExp, string]> = [
  [/^未跟随重定向到其他主机 (.+)$/, 'otherHost'],
  [/^未跟随从 https 降级到 http 的重定向$/, 'downgrade'],
  [/^未跟随重定向到同一主机的其他端口$/, 'otherPort'],
  [/^重定向目标不是 http\(s\) 地址$/, 'notHttp'],
  [/^重定向目标无法解析$/, 'unparsable'],
];

// A duration as the service writes it ("1s", "1m30s", "500ms") in seconds; null for another text.
export function durationSeconds(text: string): number | null {
  const units: Record<string, number> = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, µs: 1e-6, ns: 1e-9 };
  const parts = [...text.matchAll(/(\d+(?:\.\d+)?)(ms|us|µs|ns|h|m|s)/g)];
  if (parts.length === 0 || parts.map((p) => p[0]).join('') !== text) return null;
  const seconds = parts.reduce((sum, [, n, unit]) => sum + Number(n) * units[unit], 0);
  return Math.round(seconds * 1000) / 1000;
}

// The service's texts (its own words, Chinese) as sentences in the user's language; a text it
// does not know is shown as it is. Keys are under settings.hooks.messages.
const MESSAGES: Array<[RegExp, (m: RegExpExecArray) => Sentence]> = [
  [
    /^执行超时（(.+)）已被终止$/,
    (m) => {
      const seconds = durationSeconds(m[1]);
      return seconds === null ? { key: 'messages.other', params: { text: m[0] } } : { key: 'messages.timedOut', params: { seconds } };
    },
  ],
  [DROPPED, (m) => ({ key: 'messages.dropped', params: { count: Number(m[1]) } })],
  [
    /^webhook 返回非 2xx: (\d+)（(.*)）$/,
    (m) => {
      const note = REDIRECT_NOTES.find(([re]) => re.test(m[2]));
      const host = note ? (note[0].exec(m[2])?.[1] ?? '') : '';
      return note
        ? { key: `messages.redirect.${note[1]}`, params: { status: Number(m[1]), host } }
        : { key: 'messages.httpStatus', params: { status: Number(m[1]) } };
    },
  ],
  [/^webhook 返回非 2xx: (\d+)$/, (m) => ({ key: 'messages.httpStatus', params: { status: Number(m[1]) } })],
  [/^exit status (\d+)$/, (m) => ({ key: 'messages.exitStatus', params: { code: Number(m[1]) } })],
  [/^signal: (.+)$/, (m) => ({ key: 'messages.signal', params: { signal: m[1] } })],
  [/^启动命令失败: ([\s\S]*)$/, (m) => ({ key: 'messages.startFailed', params: { detail: m[1] } })],
  [/^请求失败: ([\s\S]*)$/, (m) => ({ key: 'messages.requestFailed', params: { detail: m[1] } })],
  [/^构造请求失败: ([\s\S]*)$/, (m) => ({ key: 'messages.badRequest', params: { detail: m[1] } })],
  [/^未知动作类型: ([\s\S]*)$/, (m) => ({ key: 'messages.unknownAction', params: { action: m[1] } })],
  [/^序列化事件失败: ([\s\S]*)$/, (m) => ({ key: 'messages.badEvent', params: { detail: m[1] } })],
];

export function runMessage(errorMessage: string): Sentence | null {
  const text = errorMessage.trim();
  if (text === '') return null;
  for (const [re, make] of MESSAGES) {
    const m = re.exec(text);
    if (m) return make(m);
  }
  return { key: 'messages.other', params: { text } };
}

// The code a run ended with: the HTTP status of a webhook, the exit code of a command that ran;
// a command stopped at its time-out has none of its own (its outcome says it timed out).
export function runCode(run: Pick<HookRun, 'action' | 'exitCode' | 'httpStatus' | 'timedOut'>): string {
  if (run.action === 'webhook') return run.httpStatus > 0 ? `HTTP ${run.httpStatus}` : '-';
  if (run.timedOut) return '-';
  return run.exitCode !== 0 ? String(run.exitCode) : run.action === 'command' ? '0' : '-';
}
