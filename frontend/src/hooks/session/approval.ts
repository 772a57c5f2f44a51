// What an authorization request is about, told from its arguments and the gate's view of it: the
// kind of action, its target, and for writes and edits the change itself. The service's own
// summary is never needed for a request the gate raised; only the service's requests carry it.
import type { PendingAuthz } from './transcript';

export type ApprovalKind =
  | 'write'
  | 'edit'
  | 'patch'
  | 'delete'
  | 'command'
  | 'terminal'
  | 'browser'
  | 'screen'
  | 'plan'
  | 'goal'
  | 'service'
  | 'tool';

// What the action does to the machine, shown as its class.
export type ApprovalEffect = 'write' | 'delete' | 'run' | 'browser' | 'screen' | 'plan' | 'other';

const KINDS: Record<string, [ApprovalKind, ApprovalEffect]> = {
  write_file: ['write', 'write'],
  edit: ['edit', 'write'],
  apply_patch: ['patch', 'write'],
  delete_file: ['delete', 'delete'],
  run_command: ['command', 'run'],
  terminal: ['terminal', 'run'],
  browser: ['browser', 'browser'],
  screen_read: ['screen', 'screen'],
  exit_plan_mode: ['plan', 'plan'],
  update_goal: ['goal', 'plan'],
};

export type DiffLine = { op: ' ' | '+' | '-'; text: string } | { op: 'skip'; count: number };

export interface ApprovalFacts {
  kind: ApprovalKind;
  effect: ApprovalEffect;
  tool: string;
  path: string;
  command: string;
  terminalAction: string;
  browser: { action: string; url: string; selector: string; value: string } | null;
  screenTarget: string;
  plan: string;
  evidence: string;
  diff: DiffLine[] | null;
  patch: string;
  created: boolean;
  truncated: boolean;
  sensitive: boolean;
  binary: boolean;
  beforeUnknown: boolean;
  // Arguments of a tool without a view of its own: name and value, hidden values marked.
  args: Array<[string, string]>;
  scopes: Array<'once' | 'session'>;
}

export const HIDDEN = '[REDACTED_ARG]';

function parseArgs(text: string): Record<string, unknown> {
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

// The tools read their arguments by the exact key, and so does the card.
function field(args: Record<string, unknown>, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(args, key) ? args[key] : undefined;
}

// Text from outside shown as it stands, but unable to break lines, reorder what follows it or
// send terminal escapes: such characters appear as their escapes.
export function neutralised(s: string): string {
  // eslint-disable-next-line no-control-regex
  return s.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g, (c) => {
    const code = c.charCodeAt(0);
    if (c === '\n') return '\\n';
    if (c === '\r') return '\\r';
    if (c === '\t') return '\\t';
    return code < 0x100 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

// The same for a longer text that keeps its lines and tabs (a plan in markdown).
export function neutralisedLines(s: string): string {
  return s.split('\n').map((line) => line.split('\t').map(neutralised).join('\t')).join('\n');
}

function str(v: unknown): string {
  if (v === undefined || v === null) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

// One argument as a shell would need it written to mean the same word.
function shellWord(s: string): string {
  if (s !== '' && /^[\w@%+=:,./-]+$/.test(s)) return s;
  return `'${s.replace(/'/g, `'\\''`)}'`;
}

export function commandLine(name: string, args: unknown): string {
  const rest = Array.isArray(args) ? args.map((a) => shellWord(str(a))) : str(args) ? [str(args)] : [];
  return [name, ...rest].filter(Boolean).join(' ');
}

const CONTEXT = 3;
// Past this many compared line pairs the middle is shown as removed and added whole.
const MAX_CELLS = 2_000_000;

function lines(text: string): string[] {
  if (text === '') return [];
  const out = text.split('\n');
  if (out[out.length - 1] === '') out.pop();
  return out;
}

// The lines that change from `before` to `after` (longest common subsequence), with at most three
// unchanged lines kept around each change and the rest counted.
export function lineDiff(before: string, after: string): DiffLine[] {
  const a = lines(before);
  const b = lines(after);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  const middle: Array<{ op: ' ' | '+' | '-'; text: string }> = [];
  if (midA.length * midB.length > MAX_CELLS) {
    for (const x of midA) middle.push({ op: '-', text: x });
    for (const y of midB) middle.push({ op: '+', text: y });
  } else {
    const n = midA.length;
    const m = midB.length;
    const lcs = new Uint32Array((n + 1) * (m + 1));
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        lcs[i * (m + 1) + j] = midA[i] === midB[j] ? lcs[(i + 1) * (m + 1) + j + 1] + 1 : Math.max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && midA[i] === midB[j]) {
        middle.push({ op: ' ', text: midA[i] });
        i++;
        j++;
      } else if (j < m && (i >= n || lcs[i * (m + 1) + j + 1] > lcs[(i + 1) * (m + 1) + j])) {
        middle.push({ op: '+', text: midB[j++] });
      } else {
        middle.push({ op: '-', text: midA[i++] });
      }
    }
  }
  const all = [
    ...a.slice(0, start).map((text) => ({ op: ' ' as const, text })),
    ...middle,
    ...a.slice(endA).map((text) => ({ op: ' ' as const, text })),
  ];
  // Unchanged runs keep their first and last lines next to a change; the rest is counted.
  const out: DiffLine[] = [];
  let k = 0;
  while (k < all.length) {
    if (all[k].op !== ' ') {
      out.push(all[k++]);
      continue;
    }
    let e = k;
    while (e < all.length && all[e].op === ' ') e++;
    const keepHead = k === 0 ? 0 : CONTEXT;
    const keepTail = e === all.length ? 0 : CONTEXT;
    if (e - k > keepHead + keepTail) {
      out.push(...all.slice(k, k + keepHead));
      out.push({ op: 'skip', count: e - k - keepHead - keepTail });
      out.push(...all.slice(e - keepTail, e));
    } else {
      out.push(...all.slice(k, e));
    }
    k = e;
  }
  return out;
}

export function approvalFacts(item: PendingAuthz): ApprovalFacts {
  const args = parseArgs(item.args);
  const view = item.view;
  // The service's own requests carry no arguments and no view: only its summary tells.
  const [kind, effect] = item.fromService || (!view && !item.args) ? (['service', 'other'] as const) : (KINDS[item.tool] ?? ['tool', 'other']);
  const change = view?.change ?? null;
  const facts: ApprovalFacts = {
    kind,
    effect,
    tool: item.tool,
    path: str(field(args, 'path') ?? field(args, 'file_path')),
    command: '',
    terminalAction: '',
    browser: null,
    screenTarget: '',
    plan: '',
    evidence: '',
    diff: null,
    patch: '',
    created: !!change?.created,
    truncated: !!change?.truncated,
    sensitive: !!change?.sensitive,
    binary: !!change?.binary,
    beforeUnknown: !!change?.beforeUnknown,
    args: [],
    scopes: view?.scopes ?? ['once'],
  };
  if (change && !change.sensitive && !change.binary) {
    if (change.patch !== undefined) facts.patch = change.patch;
    else if (change.after !== undefined) facts.diff = lineDiff(change.before ?? '', change.after);
  }
  switch (kind) {
    case 'command':
      facts.command = commandLine(str(field(args, 'name')), field(args, 'args'));
      break;
    case 'terminal':
      facts.terminalAction = str(field(args, 'action'));
      facts.command = str(field(args, 'command')) || str(field(args, 'name'));
      if (facts.terminalAction === 'write') facts.command = view?.input ?? '';
      break;
    case 'browser':
      facts.browser = {
        action: str(field(args, 'action')),
        url: str(field(args, 'url')),
        selector: str(field(args, 'selector')),
        value: view?.value ?? '',
      };
      break;
    case 'screen':
      facts.screenTarget = str(field(args, 'process')) || str(field(args, 'window'));
      break;
    case 'plan':
      facts.plan = neutralisedLines(str(field(args, 'plan')));
      break;
    case 'goal':
      facts.evidence = str(field(args, 'evidence'));
      break;
    case 'tool':
      facts.args = Object.entries(args).map(([k, v]) => [k, str(v)]);
      break;
    default:
      break;
  }
  return facts;
}
