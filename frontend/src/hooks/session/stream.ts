// The small machines between the agent service's events and the transcript: the text
// re-sequencer, the de-duplication window, the event-to-session rule and the status folds.
import { asRecord, num, text, type Rec } from '../../services/normalize';

// ---- streamed text ----

export interface TextPiece {
  content: string;
  kind: 'content' | 'reasoning' | 'system';
  blockId: string;
  roundNo: number;
  seq: number | null;
}

export function toTextPiece(r: Rec): TextPiece {
  const k = text(r.kind);
  const seq = typeof r.seq === 'number' && Number.isFinite(r.seq) && r.seq >= 0 ? Math.floor(r.seq) : null;
  return {
    content: text(r.content),
    kind: k === 'reasoning' || k === 'system' ? k : 'content',
    blockId: text(r.block_id),
    roundNo: num(r.round_no),
    seq,
  };
}

export const GAP_WAIT_MS = 60;
export const MAX_WAITING = 64;

// Puts numbered texts back in order. A missing number is waited for until 64 texts wait or 60 ms
// have passed since the gap was seen; then the smallest waiting number is taken as the next.
export class TextResequencer {
  private expected: number;
  private waiting = new Map<number, TextPiece>();
  private gapSince: number | null = null;

  constructor(first = 1) {
    this.expected = first;
  }

  restart(first: number) {
    this.expected = first;
    this.waiting.clear();
    this.gapSince = null;
  }

  // The texts that can be shown now, in order.
  push(piece: TextPiece, now: number): TextPiece[] {
    if (piece.seq === null) return [piece];
    if (piece.seq < this.expected || this.waiting.has(piece.seq)) return [];
    this.waiting.set(piece.seq, piece);
    const out = this.drain();
    if (this.waiting.size >= MAX_WAITING) return out.concat(this.skip());
    if (this.waiting.size > 0 && this.gapSince === null) this.gapSince = now;
    return out;
  }

  // When the gap wait runs out, or null while nothing waits.
  deadline(): number | null {
    return this.gapSince === null ? null : this.gapSince + GAP_WAIT_MS;
  }

  tick(now: number): TextPiece[] {
    const d = this.deadline();
    return d !== null && now >= d ? this.skip(now) : [];
  }

  // The turn is over: everything waiting goes out in order.
  flush(): TextPiece[] {
    const out = [...this.waiting.keys()].sort((a, b) => a - b).map((k) => this.waiting.get(k)!);
    if (out.length > 0) this.expected = out[out.length - 1].seq! + 1;
    this.waiting.clear();
    this.gapSince = null;
    return out;
  }

  private drain(): TextPiece[] {
    const out: TextPiece[] = [];
    for (let p = this.waiting.get(this.expected); p; p = this.waiting.get(this.expected)) {
      this.waiting.delete(this.expected);
      out.push(p);
      this.expected += 1;
    }
    if (this.waiting.size === 0) this.gapSince = null;
    return out;
  }

  private skip(now?: number): TextPiece[] {
    if (this.waiting.size === 0) return [];
    this.expected = Math.min(...this.waiting.keys());
    this.gapSince = null;
    const out = this.drain();
    if (this.waiting.size > 0 && now !== undefined) this.gapSince = now;
    return out;
  }
}

// ---- de-duplication ----

// Events fold into the view once per frame: a long session streams thousands of pieces, often
// several in one task, and rendering the page for each would cost more than the piece itself.
// The frame's update goes through `defer` (a transition), so a burst of events renders in slices
// between which the page stays responsive. An update made directly (by the user, or on opening)
// first applies what is queued, in order, and is not deferred.
export class FrameBatch<S> {
  private queue: Array<(s: S) => S> = [];
  private frame: number | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly set: (update: (s: S) => S) => void,
    private readonly defer: (apply: () => void) => void = (apply) => apply(),
    private readonly maxWaitMs = 100,
  ) {}

  later(update: (s: S) => S): void {
    this.queue.push(update);
    if (this.timer !== null) return;
    // A hidden window draws no frames; the timer still lets the view catch up.
    this.timer = setTimeout(this.onFrame, this.maxWaitMs);
    if (typeof requestAnimationFrame === 'function') this.frame = requestAnimationFrame(this.onFrame);
  }

  now(update: S | ((s: S) => S)): void {
    this.flush();
    this.set(typeof update === 'function' ? (update as (s: S) => S) : () => update);
  }

  private onFrame = (): void => this.defer(this.flush);

  private flush = (): void => {
    this.cancel();
    if (this.queue.length === 0) return;
    const queued = this.queue;
    this.queue = [];
    this.set((s) => queued.reduce((acc, f) => f(acc), s));
  };

  dispose(): void {
    this.cancel();
    this.queue = [];
  }

  private cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.frame);
    this.timer = null;
    this.frame = null;
  }
}

export const DEDUP_WINDOW = 500;

function stableJson(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(stableJson).join(',')}]`;
  if (v && typeof v === 'object') {
    const r = v as Rec;
    return `{${Object.keys(r)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${stableJson(r[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

// The key under which an event counts as seen.
export function eventKey(name: string, p: Rec): string {
  const eventId = text(p.event_id).trim();
  const runId = text(p.run_id).trim();
  const seq = p.sequence ?? p.run_seq;
  const session = text(p.client_session_id) || text(p.server_session_id) || text(p.session_id);
  if (eventId && runId && seq !== undefined && seq !== null && text(seq) !== '') return `run:${runId}:${text(seq)}:${eventId}`;
  if (eventId && runId) return `run:${runId}:*:${eventId}`;
  if (eventId) return `legacy:${session}:${eventId}`;
  return `payload:${session}:${name}:${text(p.round_no)}:${stableJson(p)}`;
}

// Remembers the last 500 keys.
export class Deduper {
  private seen = new Set<string>();
  private order: string[] = [];

  // True the first time a key is offered while it is in the window.
  admit(key: string): boolean {
    if (this.seen.has(key)) return false;
    this.seen.add(key);
    this.order.push(key);
    if (this.order.length > DEDUP_WINDOW) this.seen.delete(this.order.shift()!);
    return true;
  }

  clear() {
    this.seen.clear();
    this.order = [];
  }
}

// ---- which events belong to the session ----

export type ViewMode = 'saved' | 'attach' | 'new' | 'active';

export interface Belonging {
  mode: ViewMode;
  // The session the view shows, once known.
  clientSessionId: string;
  // A start or an attach is waiting for its answer.
  pending: boolean;
}

export type Verdict = 'accept' | 'hold' | 'ignore';

export function eventVerdict(b: Belonging, p: Rec): Verdict {
  if (b.pending) return 'hold';
  const id = text(p.client_session_id);
  if (id) return id === b.clientSessionId ? 'accept' : 'ignore';
  // A view opened on one session takes only what names it.
  return b.mode === 'attach' || b.mode === 'new' ? 'ignore' : 'accept';
}

// Held-back events replayed after the start or attach named the session.
export function heldForSession<T extends { payload: Rec }>(held: T[], clientSessionId: string): T[] {
  return held.filter((e) => {
    const id = text(e.payload.client_session_id);
    return id === '' || id === clientSessionId;
  });
}

// ---- statuses ----

export const RUNNING = ['connecting', 'requesting', 'streaming', 'tool_wait', 'settling'] as const;
export const FINAL = ['completed', 'canceled', 'insufficient_credit', 'interrupted', 'error'] as const;
export type RunStatus = 'idle' | (typeof RUNNING)[number] | (typeof FINAL)[number];

export const isRunning = (s: RunStatus) => (RUNNING as readonly string[]).includes(s);
export const isFinal = (s: string) => (FINAL as readonly string[]).includes(s);

const CANONICAL: Record<string, RunStatus> = {
  cancelled: 'canceled',
  insufficient_credits: 'insufficient_credit',
  active: 'streaming',
  running: 'streaming',
};

export function canonicalStatus(s: string): RunStatus | null {
  const v = s.trim().toLowerCase();
  if (CANONICAL[v]) return CANONICAL[v];
  if (v === 'idle' || isFinal(v) || (RUNNING as readonly string[]).includes(v)) return v as RunStatus;
  return null;
}

const PHASES: Array<[RunStatus, string[]]> = [
  ['connecting', ['session_started', 'skills_loaded', 'billing_precheck', 'billing_reserved']],
  ['requesting', ['llm_request_started', 'llm_requesting', 'llm_provider_selected']],
  ['streaming', ['llm_first_event', 'first_token']],
  ['tool_wait', ['tool_wait']],
  ['settling', ['billing_settling', 'settling', 'billing_settled', 'settled', 'billing_voided']],
];

export function statusFromPhase(phase: string): RunStatus | null {
  for (const [status, names] of PHASES) if (names.includes(phase)) return status;
  return null;
}

// The word under "diagnosis.endReasons" for how a run ended: a reason of the service's (any case,
// with or without its prefix) or the final status it came to; null for one it does not name.
const END_REASONS: Record<string, string> = {
  normal: 'REASON_NORMAL',
  completed: 'REASON_NORMAL',
  cancelled: 'REASON_CANCELLED',
  canceled: 'REASON_CANCELLED',
  insufficient_credit: 'REASON_INSUFFICIENT_CREDIT',
  insufficient_credits: 'REASON_INSUFFICIENT_CREDIT',
  error: 'REASON_ERROR',
  failed: 'REASON_ERROR',
  max_turns: 'REASON_MAX_TURNS',
  interrupted: 'interrupted',
};

export function endReasonKey(reason: string): string | null {
  const v = reason.trim().toLowerCase().replace(/^reason_/, '');
  return END_REASONS[v] ?? null;
}

export function endStatus(reason: string): RunStatus {
  switch (reason) {
    case 'REASON_NORMAL':
      return 'completed';
    case 'REASON_CANCELLED':
      return 'canceled';
    case 'REASON_INSUFFICIENT_CREDIT':
      return 'insufficient_credit';
    case 'REASON_ERROR':
      return 'error';
    default: {
      const c = canonicalStatus(reason);
      return c && isFinal(c) ? c : 'interrupted';
    }
  }
}

// The status a "diag:status" or "diag:request" payload asks for: from the reason, else the status,
// else the phase; null leaves the status as it is.
export function statusFromPayload(p: Rec): RunStatus | null {
  const reason = text(p.reason).trim();
  if (reason.startsWith('REASON_')) return endStatus(reason);
  const s = canonicalStatus(text(p.status));
  if (s) return s;
  return statusFromPhase(text(p.phase).trim());
}

// ---- connection ----

export type ConnectionKind = 'connected' | 'reconnecting' | 'reattaching' | 'offline' | 'cancelling' | 'terminal';

const CONNECTION: Record<ConnectionKind, string[]> = {
  connected: ['connected', 'recovered', 'streaming', 'grant_ready', 'reattached'],
  reconnecting: ['reconnecting', 'reconnect_retry', 'retrying', 'disconnected', 'suspect'],
  reattaching: ['reattaching'],
  offline: ['offline', 'fallback', 'rejected', 'expired', 'missing_token', 'not_ready', 'failed'],
  cancelling: ['cancelling', 'canceling'],
  terminal: ['terminal', 'ended', 'closed'],
};

export const QUEUED_CONTROL = ['queued', 'offline_control_queued', 'pending', 'retry', 'claimed', 'failed_closed'];

export interface ConnectionState {
  kind: ConnectionKind;
  attempt: number;
  nextRetryAt: number;
  reason: string;
}

export const CONNECTED: ConnectionState = { kind: 'connected', attempt: 0, nextRetryAt: 0, reason: '' };

// Once terminal, only a new session leaves it.
export function foldConnection(prev: ConnectionState, p: Rec, now: number): ConnectionState {
  if (prev.kind === 'terminal') return prev;
  const word = (text(p.state) || text(p.status)).trim().toLowerCase();
  const kind = (Object.keys(CONNECTION) as ConnectionKind[]).find((k) => CONNECTION[k].includes(word));
  if (!kind) return prev;
  const backoff = num(p.backoff_ms);
  const nextRetryAt = num(p.next_retry_at) || (backoff > 0 ? now + backoff : 0);
  return { kind, attempt: num(p.attempt), nextRetryAt, reason: text(p.reason) };
}

// ---- structured questions ----

export interface QuestionOption {
  value: string;
  label: string;
  description: string;
  preview: string;
  selected: boolean;
}

export interface Question {
  id: string;
  key: string;
  header: string;
  question: string;
  description: string;
  multiSelect: boolean;
  allowOther: boolean;
  placeholder: string;
  options: QuestionOption[];
}

export function normalizeQuestions(raw: unknown): Question[] {
  let v = raw;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(v)) return [];
  return v.map((q, i) => {
    const r = asRecord(q);
    const question = text(r.question);
    const multiSelect = r.multiSelect === true || r.multi_select === true || r.allow_multiple === true;
    const options: QuestionOption[] = (Array.isArray(r.options) ? r.options : []).map((o, j) => {
      const or = typeof o === 'string' ? { label: o } : asRecord(o);
      const label = text(or.label) || `Option ${j + 1}`;
      return {
        value: text(or.value) || label,
        label,
        description: text(or.description),
        preview: text(or.preview),
        selected: or.selected === true || or.default === true || or.defaultSelected === true,
      };
    });
    if (!multiSelect) {
      const first = options.findIndex((o) => o.selected);
      options.forEach((o, j) => (o.selected = j === first));
    }
    return {
      id: text(r.id) || question || text(r.key) || `question-${i + 1}`,
      key: text(r.key),
      header: text(r.header),
      question,
      description: text(r.description),
      multiSelect,
      allowOther: r.allow_other === true || r.allowOther === true,
      placeholder: text(r.placeholder),
      options,
    };
  });
}

export interface QuestionDraft {
  selected: string[];
  other: string;
  notes: string;
}

export function initialDrafts(questions: Question[]): Record<string, QuestionDraft> {
  return Object.fromEntries(
    questions.map((q) => [q.id, { selected: q.options.filter((o) => o.selected).map((o) => o.value), other: '', notes: '' }]),
  );
}

// The answer text the agent service passes on.
export function questionAnswer(callId: string, questions: Question[], drafts: Record<string, QuestionDraft>): string {
  const answers = questions.map((q) => {
    const d = drafts[q.id] ?? { selected: [], other: '', notes: '' };
    const preview = q.options.find((o) => d.selected.includes(o.value))?.preview ?? '';
    return {
      question: q.question,
      header: q.header,
      selected: q.multiSelect ? d.selected : (d.selected[0] ?? ''),
      other: d.other.trim(),
      notes: d.notes.trim(),
      preview,
    };
  });
  const annotations = Object.fromEntries(answers.map((a) => [a.question, { notes: a.notes, preview: a.preview }]));
  return JSON.stringify({ call_id: callId, answers, annotations });
}

// ---- pasted files ----

const CLIPBOARD_NAMES: Record<string, string> = {
  'image/png': 'clipboard-image.png',
  'image/jpeg': 'clipboard-image.jpg',
  'image/gif': 'clipboard-image.gif',
  'image/webp': 'clipboard-image.webp',
  'text/plain': 'clipboard-text.txt',
};

export function clipboardName(name: string, mediaType: string): string {
  return name.trim() || CLIPBOARD_NAMES[mediaType.toLowerCase()] || 'clipboard-attachment.bin';
}

// ---- the command menu ----

export interface SlashCommand {
  name: string;
  group: 'builtin' | 'skill' | 'user';
  description: string;
  prompt: string;
}

export const BUILTIN_COMMANDS = ['/fork', '/snapshot', '/rollback'];

export function slashCommands(
  skills: Array<{ enabled: boolean; description: string; commands: string[] }>,
  user: Array<{ name: string; description: string; prompt: string }>,
): SlashCommand[] {
  const slash = (n: string) => (n.startsWith('/') ? n : `/${n}`);
  return [
    ...BUILTIN_COMMANDS.map((name) => ({ name, group: 'builtin' as const, description: '', prompt: '' })),
    ...skills.filter((s) => s.enabled).flatMap((s) => s.commands.map((c) => ({ name: slash(c), group: 'skill' as const, description: s.description, prompt: slash(c) }))),
    ...user.map((c) => ({ name: slash(c.name), group: 'user' as const, description: c.description, prompt: c.prompt })),
  ];
}

// The commands that fit what is typed, while the input is a single "/word".
export function matchingCommands(all: SlashCommand[], input: string): SlashCommand[] {
  if (!/^\/\S*$/.test(input)) return [];
  const q = input.toLowerCase();
  return all.filter((c) => c.name.toLowerCase().startsWith(q));
}
