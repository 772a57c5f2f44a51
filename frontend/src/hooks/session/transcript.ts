// The session view's state and how every event of a session changes it. Pure: the hook owns the
// timers, the calls and the ordering of texts, and hands each event here.
import { asRecord, bool, list, num, text, type Rec } from '../../services/normalize';
import {
  CONNECTED,
  canonicalStatus,
  endStatus,
  foldConnection,
  isFinal,
  isRunning,
  normalizeQuestions,
  statusFromPayload,
  type ConnectionState,
  type Question,
  type RunStatus,
  type TextPiece,
} from './stream';

export interface ToolCall {
  callId: string;
  // The live session that made the call: a service numbers the calls of each session on its own.
  session: string;
  phase: 'started' | 'completed';
  tool: string;
  args: string;
  mutating: boolean;
  ok: boolean;
  errorCode: string;
  truncated: boolean;
  durationMs: number;
  output: string;
  path: string;
  // Why the gate refused it before it ran ("danger", "policy", "rule", "denied", ...), else empty.
  refused: string;
  // The refusal's own words: the danger gate's or the blacklist's reason, the rule's name.
  reason: string;
  // What a system probe found, whole (its output preview is cut short).
  probe: ProbeView | null;
}

export type ProbeView =
  | { kind: 'overview'; total: number; answered: number; coarse: boolean; areas: Array<{ area: string; ok: boolean; errorCode: string }> }
  | { kind: 'probe'; area: string; readings: Array<[string, string]> };

function toProbeView(raw: unknown): ProbeView | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const p = asRecord(raw);
  if (p.kind === 'overview') {
    const areas = list(p.areas, (a) => {
      const r = asRecord(a);
      return { area: text(r.area), ok: r.ok === true, errorCode: text(r.error_code) };
    });
    return { kind: 'overview', total: num(p.total), answered: num(p.answered), coarse: p.coarse === true, areas };
  }
  if (p.kind === 'probe') {
    const readings = list(p.readings, (r): [string, string] => (Array.isArray(r) ? [text(r[0]), text(r[1])] : ['', ''])).filter(([k]) => k !== '');
    return { kind: 'probe', area: text(p.area), readings };
  }
  return null;
}

// A line the view writes itself: a text as it stands, or a key the page translates. With
// `error`, the error's sentence in the user's language is the "action" parameter.
export type Said =
  | { text: string }
  | { key: string; params?: Record<string, string | number>; error?: { code: string; message: string } };

export type Block =
  | { type: 'content'; blockId: string; text: string }
  | { type: 'reasoning'; blockId: string; text: string; translation?: string }
  | { type: 'status'; said: Said }
  | { type: 'tool'; call: ToolCall };

export interface Message {
  id: string;
  kind: 'user' | 'assistant' | 'system';
  text: string;
  // A system message of the view's own, in the user's language.
  said?: Said;
  // The stored message's sequence number, for a view opened on one message.
  seq?: number;
  blocks: Block[];
  queued: boolean;
  // An instruction shown before the service took it, known by this mark until it did.
  steer?: string;
}

// What the gate adds to a request it raises itself (the service's own requests have none).
export interface ApprovalView {
  // The answers that count: "session" only where the gate honours a session-wide approval.
  scopes: Array<'once' | 'session'>;
  change: {
    before?: string;
    after?: string;
    patch?: string;
    created?: boolean;
    truncated?: boolean;
    sensitive?: boolean;
    binary?: boolean;
    beforeUnknown?: boolean;
  } | null;
  danger: string;
  rule: string;
  input: string;
  value: string;
  // The user approved the service's request for this call; the gate asks again about the call.
  preapproved: boolean;
}

export interface PendingAuthz {
  key: string;
  callId: string;
  interactionId: string;
  authzRequestId: string;
  tool: string;
  summary: string;
  args: string;
  autoReviewReason: string;
  // The service raised the request itself: its summary is the service's own description.
  fromService: boolean;
  at: number;
  submitting: boolean;
  queued: boolean;
  error: Said | null;
  view: ApprovalView | null;
}

export interface PendingQuestion {
  callId: string;
  questions: Question[];
  state: 'pending' | 'answered' | 'skipped';
}

export interface FileChange {
  snapshotId: string;
  callId: string;
  tool: string;
  path: string;
  kind: 'created' | 'modified' | 'deleted';
  at: number;
  status: 'pending' | 'active' | 'reverted' | 'stale';
  source: string;
  partial: boolean;
}

export interface ErrorCard {
  code: string;
  message: string;
  retryable: boolean;
  // The code the service or the agent service gave, when the card stands for a failed start.
  cause?: string;
}

export interface RuntimeInfo {
  phase: string;
  reason: string;
  roundNo: number;
  modelFamily: string;
  providerName: string;
  modelName: string;
  reasoningEffort: string;
  tools: number;
  toolCalls: number;
  failedToolCalls: number;
  lastTool: string;
  providerSwitches: number;
  lastSwitch: string;
  startedAt: number;
  endedAt: number;
  endReason: string;
}

export interface TerminalLine {
  id: string;
  name: string;
  command: string;
  stream: string;
  line: string;
  closed: boolean;
  exitError: string;
}

export interface Summary {
  text: string;
  seq: number;
  messages: number;
  edited: boolean;
}

export function toSummary(p: Rec): Summary {
  return {
    text: text(p.summary),
    seq: num(p.compactSeq ?? p.compact_seq),
    messages: num(p.summarized ?? p.summarized_messages),
    edited: bool(p.edited),
  };
}

export interface ViewState {
  counter: number;
  messages: Message[];
  // The assistant turn that texts and tool calls go to, while the turn is open.
  openTurn: string | null;
  status: RunStatus;
  requestStatus: Said | null;
  info: RuntimeInfo;
  authz: PendingAuthz[];
  questions: PendingQuestion[];
  fileChanges: FileChange[];
  snapshots: string[];
  error: ErrorCard | null;
  connection: ConnectionState;
  serverSessionId: string;
  title: string;
  titleLocked: boolean;
  turnLimit: boolean;
  compacting: boolean;
  summary: Summary | null;
  usage: Rec | null;
  context: { used: number; max: number; pct: number; level: string } | null;
  tasks: Rec[];
  goals: Rec[];
  subagentsDone: string[];
  terminal: TerminalLine[];
  browserUrl: string;
  notices: string[];
  // A request was sent and nothing of its run has come back yet: a failure now is a failed start.
  starting: { resume: boolean } | null;
  // The user message of a request whose start was refused: a retry of it takes its place.
  refusedRequest: string | null;
}

export const EMPTY_INFO: RuntimeInfo = {
  phase: '',
  reason: '',
  roundNo: 0,
  modelFamily: 'standard',
  providerName: '',
  modelName: '',
  reasoningEffort: '',
  tools: 0,
  toolCalls: 0,
  failedToolCalls: 0,
  lastTool: '',
  providerSwitches: 0,
  lastSwitch: '',
  startedAt: 0,
  endedAt: 0,
  endReason: '',
};

export function emptyView(): ViewState {
  return {
    counter: 0,
    messages: [],
    openTurn: null,
    status: 'idle',
    requestStatus: null,
    info: EMPTY_INFO,
    authz: [],
    questions: [],
    fileChanges: [],
    snapshots: [],
    error: null,
    connection: CONNECTED,
    serverSessionId: '',
    title: '',
    titleLocked: false,
    turnLimit: false,
    compacting: false,
    summary: null,
    usage: null,
    context: null,
    tasks: [],
    goals: [],
    subagentsDone: [],
    terminal: [],
    browserUrl: '',
    notices: [],
    starting: null,
    refusedRequest: null,
  };
}

// Texts that the view writes in the user's language are keyed; the page translates them.
export const TRACE_PHASES = ['no_tool_retry', 'goal_continuation_retry', 'context_auto_compact', 'context_compacted', 'llm_interrupted_by_steer'];
const COMPACT_CLEARS = [
  'context_compacted',
  'context_compact_failed',
  'context_compact_skipped',
  'context_summary_overridden',
  'context_summary_override_rejected',
];
const TERMINAL_KEPT = 200;
// The refusals the gate names; another word reads as a plain refusal.
export const REFUSALS = ['danger', 'policy', 'rule', 'denied', 'unattended', 'timeout', 'expired', 'canceled', 'plan_mode', 'unsupported', 'checkpoint'];
const SUBAGENT_FINAL = ['completed', 'failed', 'timeout'];

const APPROVING = ['pass', 'passed', 'approve', 'approved', 'ok', 'lgtm', 'accept', 'accepted'];

// A review report as one line: passed or not, and its findings as "severity file: text".
export function reviewParams(p: Rec): { verdict: string; findings: string } {
  const findings = list(p.findings, (f) => {
    const r = asRecord(f);
    return {
      file: text(r.file) || text(r.location) || text(r.path),
      severity: text(r.severity).toLowerCase(),
      text: text(r.finding) || text(r.detail) || text(r.message),
    };
  });
  const approving = p.passed === true || APPROVING.includes(text(p.verdict).trim().toLowerCase());
  const passed = approving && !findings.some((f) => f.severity === 'blocker' || f.severity === 'high');
  return {
    verdict: passed ? 'passed' : 'failed',
    findings: findings.map((f) => `[${f.severity || '-'}] ${f.file ? `${f.file}: ` : ''}${f.text}`).join('\n'),
  };
}

// ---- building blocks ----

function addMessage(s: ViewState, kind: Message['kind'], body: string, queued = false, said?: Said): ViewState {
  const id = `msg-${s.counter + 1}`;
  return { ...s, counter: s.counter + 1, messages: [...s.messages, { id, kind, text: body, said, blocks: [], queued }] };
}

export const addUser = (s: ViewState, body: string, queued = false) => addMessage(s, 'user', body, queued);
export const addSystem = (s: ViewState, body: string) => addMessage(s, 'system', body);
export const addSaid = (s: ViewState, key: string, params?: Record<string, string | number>) =>
  addMessage(s, 'system', '', false, { key, params });

function withTurn(s: ViewState, edit: (blocks: Block[]) => Block[]): ViewState {
  let next = s;
  if (!next.openTurn || !next.messages.some((m) => m.id === next.openTurn)) {
    next = addMessage(next, 'assistant', '');
    next = { ...next, openTurn: next.messages[next.messages.length - 1].id };
  }
  const turn = next.openTurn;
  return { ...next, messages: next.messages.map((m) => (m.id === turn ? { ...m, blocks: edit(m.blocks) } : m)) };
}

export function applyText(s: ViewState, piece: TextPiece): ViewState {
  if (piece.kind === 'system') return addSystem(s, piece.content);
  const type = piece.kind === 'reasoning' ? 'reasoning' : 'content';
  const next = withTurn(s, (blocks) => {
    const last = blocks[blocks.length - 1];
    if (last && last.type === type && last.blockId === piece.blockId) {
      return [...blocks.slice(0, -1), { ...last, text: last.text + piece.content }];
    }
    return [...blocks, { type, blockId: piece.blockId, text: piece.content }];
  });
  const status = next.status === 'requesting' || next.status === 'connecting' ? 'streaming' : next.status;
  return { ...next, status, starting: null };
}

function statusLine(s: ViewState, said: Said): ViewState {
  return withTurn(s, (blocks) => [...blocks, { type: 'status', said }]);
}

export function closeTurn(s: ViewState): ViewState {
  return { ...s, openTurn: null };
}

function toToolCall(p: Rec): ToolCall {
  const tool = text(p.tool);
  let callId = text(p.call_id).trim();
  if (!callId) {
    const basis = text(p.args_json) || text(p.args) || text(p.path) || text(p.output_preview) || text(p.at) || String(Date.now());
    callId = `legacy-${tool}-${basis.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 48)}`;
  }
  return {
    callId,
    session: text(p.client_session_id),
    phase: text(p.phase) === 'started' ? 'started' : 'completed',
    tool,
    args: text(p.args_json) || (p.args && typeof p.args === 'object' ? JSON.stringify(p.args) : text(p.args)),
    mutating: bool(p.mutating),
    ok: p.ok !== false,
    errorCode: text(p.error_code),
    truncated: bool(p.truncated),
    durationMs: num(p.duration_ms),
    output: text(p.output_preview),
    path: text(p.path) || text(p.target_path),
    refused: text(p.refused),
    reason: text(p.reason),
    probe: toProbeView(p.probe),
  };
}

const sameCall = (b: Block, call: ToolCall) => b.type === 'tool' && b.call.callId === call.callId && b.call.session === call.session;

// What the gate tells the service when it refuses a call, read back as the refusal the live view
// was told: the transcript keeps the result the service got, not the refusal's kind.
const REFUSED_WORDS: Array<[RegExp, string]> = [
  [/^blocked by danger gate: ([\s\S]*)$/, 'danger'],
  [/^命令被策略拒绝：([\s\S]*)$/, 'policy'],
  [/^拒绝：命中权限规则 "((?:[^"\\]|\\.)*)"$/, 'rule'],
  [/^authorization timed out$/, 'timeout'],
  [/^authorization canceled: /, 'canceled'],
  [/^user denied the operation$/, 'denied'],
  [/^(denied: this is an unattended scheduled run[\s\S]*)$/, 'unattended'],
];

function storedRefusal(call: ToolCall): { refused: string; reason: string } | null {
  if (call.ok) return null;
  if (call.errorCode === 'TOOL_UNSUPPORTED' || call.errorCode === 'TOOL:UNSUPPORTED') return { refused: 'unsupported', reason: '' };
  if (call.errorCode !== 'TOOL:USER_DENIED') return null;
  for (const [words, refused] of REFUSED_WORDS) {
    const m = words.exec(call.output);
    if (!m) continue;
    const reason = m[1] ?? '';
    return { refused, reason: refused === 'rule' ? reason.replace(/\\(.)/g, '$1') : reason.trim() };
  }
  // A denial with the user's own words.
  return { refused: 'denied', reason: call.output.trim() };
}

// A tool result as the transcript stores it (a JSON entry of the call and its outcome) as the
// call's card; null for an entry that is not one.
export function storedToolCall(entry: string): ToolCall | null {
  let raw: unknown;
  try {
    raw = JSON.parse(entry);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const p = asRecord(raw);
  if (!text(p.tool)) return null;
  const call = toToolCall({ ...p, phase: 'completed' });
  return { ...call, ...storedRefusal(call) };
}

function upsertTool(s: ViewState, call: ToolCall): ViewState {
  const owner = [...s.messages].reverse().find((m) => m.blocks.some((b) => sameCall(b, call)));
  if (owner) {
    const merge = (b: Block): Block =>
      b.type === 'tool' && sameCall(b, call)
        ? { type: 'tool', call: { ...b.call, ...call, args: call.args || b.call.args, path: call.path || b.call.path, probe: call.probe ?? b.call.probe } }
        : b;
    return { ...s, messages: s.messages.map((m) => (m === owner ? { ...m, blocks: m.blocks.map(merge) } : m)) };
  }
  return withTurn(s, (blocks) => [...blocks, { type: 'tool', call }]);
}

function onTool(s: ViewState, p: Rec): ViewState {
  if (p.parallel === true) {
    const count = num(p.count);
    const next = statusLine(s, { key: 'diagnosis.parallel', params: { count } });
    return { ...next, info: { ...next.info, toolCalls: next.info.toolCalls + count } };
  }
  const call = toToolCall(p);
  // A call counts once, when it is first seen: a refusal is never started, and a saved session
  // counts every call its transcript holds, refused ones too.
  const before = s.messages.flatMap((m) => m.blocks).find((b): b is Extract<Block, { type: 'tool' }> => sameCall(b, call))?.call;
  let next = upsertTool(s, call);
  if (!before) next = { ...next, info: { ...next.info, toolCalls: next.info.toolCalls + 1 } };
  if (call.phase === 'started') {
    return { ...next, status: 'tool_wait', info: { ...next.info, lastTool: call.tool } };
  }
  if (!call.ok) {
    const counted = before?.phase === 'completed' && !before.ok;
    next = {
      ...next,
      info: { ...next.info, failedToolCalls: next.info.failedToolCalls + (counted ? 0 : 1), lastTool: call.tool },
      requestStatus: call.refused
        ? { key: `diagnosis.refused.${REFUSALS.includes(call.refused) ? call.refused : 'other'}`, params: { tool: call.tool, reason: call.reason } }
        : { key: 'diagnosis.toolFailed', params: { tool: call.tool }, error: { code: call.errorCode, message: call.output } },
    };
  } else if (next.requestStatus && 'key' in next.requestStatus && /^diagnosis\.(toolFailed|refused\.)/.test(next.requestStatus.key)) {
    // What a failed call said stands until a later call went well.
    next = { ...next, requestStatus: null };
  }
  // A completed call makes its file changes real; a failed one had none.
  const fileChanges = next.fileChanges
    .filter((f) => !(f.callId === call.callId && f.status === 'pending' && !call.ok))
    .map((f) => (f.callId === call.callId && f.status === 'pending' ? { ...f, status: 'active' as const } : f));
  return { ...next, fileChanges };
}

// A request whose run failed before anything of it came back: the start-failed card, which says
// why (Retry sends it again), and the error status. `code` is the card's own when the call that
// starts the run failed rather than an event of it.
export function startFailed(s: ViewState, cause: string, message: string, code = s.starting?.resume ? 'DIAGNOSIS_RESUME_FAILED' : 'DIAGNOSIS_START_FAILED'): ViewState {
  const request = [...s.messages].reverse().find((m) => m.kind === 'user');
  return {
    ...closeTurn(s),
    status: 'error',
    starting: null,
    error: { code, message, retryable: true, cause },
    requestStatus: null,
    refusedRequest: request?.id ?? null,
    info: { ...s.info, endedAt: Date.now() },
  };
}

function onStatus(s: ViewState, p: Rec, defaultPhase = ''): ViewState {
  const phase = text(p.phase).trim() || defaultPhase;
  const info: RuntimeInfo = { ...s.info };
  if (phase) info.phase = phase;
  if (text(p.reason)) info.reason = text(p.reason);
  const round = p.round_no ?? p.turn;
  if (round !== undefined) info.roundNo = num(round);
  for (const [key, field] of [
    ['modelFamily', 'model_family'],
    ['providerName', 'provider_name'],
    ['modelName', 'model_name'],
    ['reasoningEffort', 'reasoning_effort'],
  ] as const) {
    if (text(p[field])) info[key] = text(p[field]);
  }
  if (Array.isArray(p.tools)) info.tools = p.tools.length;
  else if (typeof p.tools === 'number') info.tools = p.tools;
  if (num(p.started_at_unix_ms)) info.startedAt = num(p.started_at_unix_ms);
  const status = statusFromPayload({ ...p, phase });
  let next: ViewState = { ...s, info, requestStatus: text(p.message) ? { text: text(p.message) } : s.requestStatus };
  if (status) {
    // A run that ends before any of it came back did not start; the card may be there already.
    if (status === 'error' && next.starting) return startFailed(next, '', '');
    next = { ...next, status };
    if (isFinal(status)) next = { ...next, info: { ...next.info, endedAt: Date.now() }, starting: null };
  }
  if (TRACE_PHASES.includes(phase)) next = statusLine(next, { key: `diagnosis.trace.${phase}` });
  if (phase === 'context_auto_compact') next = { ...next, compacting: true };
  if (COMPACT_CLEARS.includes(phase)) next = { ...next, compacting: false };
  const sid = text(p.server_session_id) || text(p.session_id);
  if (sid) next = { ...next, serverSessionId: sid };
  return next;
}

function onEnd(s: ViewState, p: Rec): ViewState {
  const reason = text(p.reason);
  const explicit = canonicalStatus(text(p.status));
  const status = explicit && isFinal(explicit) ? explicit : endStatus(reason);
  const sid = text(p.server_session_id) || text(p.session_id) || s.serverSessionId;
  return {
    ...closeTurn(s),
    status,
    serverSessionId: sid,
    turnLimit: reason === 'REASON_MAX_TURNS',
    info: { ...s.info, endedAt: Date.now(), endReason: reason },
    fileChanges: s.fileChanges.filter((f) => f.status !== 'pending'),
    compacting: false,
    starting: null,
  };
}

export function authzKey(p: Rec): string {
  return text(p.interaction_id).trim() || text(p.authz_request_id).trim() || text(p.call_id).trim();
}

const SCOPES = ['once', 'session'] as const;

function toApprovalView(raw: unknown): ApprovalView | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const v = asRecord(raw);
  const scopes = list(v.scopes, text).filter((x): x is 'once' | 'session' => (SCOPES as readonly string[]).includes(x));
  const c = v.change && typeof v.change === 'object' ? asRecord(v.change) : null;
  const str = (x: unknown) => (typeof x === 'string' ? x : undefined);
  return {
    scopes: scopes.includes('once') ? scopes : ['once', ...scopes],
    change: c
      ? {
          before: str(c.before),
          after: str(c.after),
          patch: str(c.patch),
          created: c.created === true,
          truncated: c.truncated === true,
          sensitive: c.sensitive === true,
          binary: c.binary === true,
          beforeUnknown: c.before_unknown === true,
        }
      : null,
    danger: text(v.danger),
    preapproved: v.preapproved === true,
    rule: text(v.rule),
    input: text(v.input),
    value: text(v.value),
  };
}

function toAuthz(p: Rec, at: number): PendingAuthz {
  return {
    key: authzKey(p),
    callId: text(p.call_id),
    interactionId: text(p.interaction_id),
    authzRequestId: text(p.authz_request_id),
    tool: text(p.tool),
    summary: text(p.summary),
    args: text(p.args_json),
    autoReviewReason: text(p.auto_review_reason),
    fromService: text(p.source) === 'service',
    at,
    submitting: false,
    queued: false,
    error: null,
    view: toApprovalView(p.view),
  };
}

function matchesAuthz(a: PendingAuthz, id: string): boolean {
  return id !== '' && (a.key === id || a.callId === id || a.interactionId === id || a.authzRequestId === id);
}

function onAuthz(s: ViewState, p: Rec, at: number): ViewState {
  const item = toAuthz(p, at);
  if (!item.key) return s;
  const old = s.authz.find((a) => a.key === item.key);
  if (old) return { ...s, authz: s.authz.map((a) => (a === old ? { ...old, ...item, at: old.at, submitting: old.submitting } : a)) };
  return { ...s, authz: [...s.authz, item] };
}

// The pending authorization shown: the oldest.
export function presentedAuthz(s: ViewState): PendingAuthz | null {
  return s.authz.reduce<PendingAuthz | null>((best, a) => (!best || a.at < best.at ? a : best), null);
}

export function authzUpdate(s: ViewState, key: string, change: Partial<PendingAuthz>): ViewState {
  return { ...s, authz: s.authz.map((a) => (a.key === key ? { ...a, ...change } : a)) };
}

export function authzRemove(s: ViewState, key: string): ViewState {
  return { ...s, authz: s.authz.filter((a) => a.key !== key) };
}

export function questionState(s: ViewState, callId: string, state: PendingQuestion['state']): ViewState {
  return { ...s, questions: s.questions.map((q) => (q.callId === callId ? { ...q, state } : q)) };
}

function onSnapshot(s: ViewState, p: Rec): ViewState {
  const id = text(p.id);
  if (p.restored === true || !id || s.snapshots.includes(id)) return s;
  const tool = text(p.tool);
  const callId = text(p.call_id);
  const records = list<FileChange>(p.entries, (e) => {
    const r = asRecord(e);
    return {
      snapshotId: id,
      callId,
      tool,
      path: text(r.path),
      kind: tool === 'delete_file' ? 'deleted' : r.existed === true ? 'modified' : 'created',
      at: num(p.created_at) || Date.now(),
      status: 'pending',
      source: text(p.source) === 'command' ? 'command' : 'tool',
      partial: bool(p.partial),
    };
  }).filter((f) => f.path !== '');
  return { ...s, snapshots: [...s.snapshots, id], fileChanges: [...s.fileChanges, ...records] };
}

// The file change records of a saved session as they stand: a change reverted since is
// reverted, and the later changes of its file are stale, as the live view left them.
export function storedFileChanges(
  records: Array<{ id: string; callId: string; tool: string; createdAt: number; source: string; partial: boolean; entries: Array<{ path: string; existed: boolean; reverted: boolean }> }>,
): FileChange[] {
  const changes = records.flatMap((c) =>
    c.entries.map(
      (e): FileChange => ({
        snapshotId: c.id,
        callId: c.callId,
        tool: c.tool,
        path: e.path,
        kind: c.tool === 'delete_file' ? 'deleted' : e.existed ? 'modified' : 'created',
        at: c.createdAt,
        status: 'active',
        source: c.source === 'command' ? 'command' : 'tool',
        partial: c.partial,
      }),
    ),
  );
  const reverted = records.flatMap((c) => c.entries.filter((e) => e.reverted).map((e) => `${c.id}\u0000${e.path}`));
  let s = { fileChanges: changes } as ViewState;
  for (const key of reverted) {
    const target = s.fileChanges.find((f) => `${f.snapshotId}\u0000${f.path}` === key);
    if (target) s = markReverted(s, target);
  }
  return s.fileChanges;
}

// A reverted record makes the later live records of the same path stale.
export function markReverted(s: ViewState, target: FileChange): ViewState {
  let after = false;
  const fileChanges = s.fileChanges.map((f) => {
    if (f === target) {
      after = true;
      return { ...f, status: 'reverted' as const };
    }
    if (after && f.path === target.path && (f.status === 'active' || f.status === 'pending')) return { ...f, status: 'stale' as const };
    return f;
  });
  return { ...s, fileChanges };
}

function onConnection(s: ViewState, p: Rec, now: number): ViewState {
  const state = text(p.state).trim().toLowerCase();
  const type = text(p.type);
  if (type && ['queued', 'offline_control_queued', 'pending', 'retry', 'claimed', 'failed_closed'].includes(state)) {
    if (type.includes('authz')) {
      const id = text(p.call_id) || text(p.interaction_id) || text(p.authz_request_id);
      return {
        ...s,
        authz: s.authz.map((a) =>
          matchesAuthz(a, id)
            ? { ...a, queued: true, submitting: false, error: state === 'failed_closed' ? { key: 'diagnosis.authz.expired' } : a.error }
            : a,
        ),
      };
    }
    return { ...s, requestStatus: { key: 'diagnosis.offlineQueued' } };
  }
  return { ...s, connection: foldConnection(s.connection, p, now) };
}

// Whatever the service sends of a run says it started; an error, a connection state or a bare
// status does not.
function startedBy(name: string, p: Rec): boolean {
  if (name === 'diag:error' || name === 'diag:connection') return false;
  return name !== 'diag:status' || text(p.phase).trim() !== '';
}

// Folds one accepted event (texts come through applyText after re-sequencing).
export function applyEvent(before: ViewState, name: string, p: Rec, now = Date.now()): ViewState {
  const s = before.starting && startedBy(name, p) ? { ...before, starting: null } : before;
  switch (name) {
    case 'diag:tool':
      return onTool(s, p);
    case 'diag:status':
      return onStatus(s, p);
    case 'diag:request':
      return onStatus(s, p, 'llm_provider_selected');
    case 'diag:end':
      return onEnd(s, p);
    case 'diag:error': {
      const code = text(p.code) || 'ERROR';
      const message = text(p.message) || text(p.error);
      if (s.starting) return startFailed(s, code, message);
      // The first error of a run is its cause; what follows it (the stream breaking off after a
      // refusal) is a consequence.
      if (s.error) return s;
      const card = { code, message, retryable: text(p.class) !== 'NonRetryable' && text(p.error_class) !== 'NonRetryable' };
      return { ...s, error: card, requestStatus: { key: 'diagnosis.sessionError', error: { code, message } } };
    }
    case 'diag:usage':
      return { ...s, usage: p };
    case 'diag:context': {
      const pick = (a: string, b: string) => num(p[a] ?? p[b]);
      const lvl = p.level;
      const names = ['UNSPECIFIED', 'NORMAL', 'WARNING', 'PRUNE', 'COMPACT', 'OVERFLOW'];
      const level = typeof lvl === 'number' ? (names[lvl] ?? 'UNSPECIFIED') : text(lvl).replace(/^CONTEXT_LEVEL_/, '').toUpperCase();
      return {
        ...s,
        context: {
          used: pick('usedTokens', 'used_tokens'),
          max: pick('maxTokens', 'max_tokens'),
          pct: num(p.percentage ?? p.pct ?? p.usage_pct),
          level: names.includes(level) ? level : 'UNSPECIFIED',
        },
      };
    }
    case 'diag:context_summary':
      return { ...s, summary: toSummary(p) };
    case 'diag:switch': {
      const label = `${text(p.from)} → ${text(p.to)}`;
      return { ...s, info: { ...s.info, providerSwitches: s.info.providerSwitches + 1, lastSwitch: label }, notices: [...s.notices, label] };
    }
    case 'diag:queue':
      return { ...s, requestStatus: text(p.message) ? { text: text(p.message) } : s.requestStatus };
    case 'diag:title': {
      const title = text(p.title).trim();
      const sid = text(p.server_session_id) || text(p.session_id) || s.serverSessionId;
      return { ...s, title: s.titleLocked || !title ? s.title : title, serverSessionId: sid };
    }
    case 'diag:subagent': {
      const status = text(p.status);
      const id = text(p.id) || text(p.subagent_id);
      if (!SUBAGENT_FINAL.includes(status) || s.subagentsDone.includes(id)) return s;
      const kind = text(p.kind) || 'subagent';
      const next = addSystem(s, `[Subagent] ${kind} ${status}: ${text(p.summary).slice(0, 500)}`);
      return { ...next, subagentsDone: [...next.subagentsDone, id] };
    }
    case 'diag:review': {
      const r = reviewParams(p);
      return addSaid(s, `diagnosis.review.${r.verdict}`, { findings: r.findings });
    }
    case 'diag:reasoning_translation': {
      const blockId = text(p.block_id);
      const translated = text(p.translated_text);
      if (!blockId || text(p.status) !== 'completed' || !translated) return s;
      const translate = (b: Block): Block => (b.type === 'reasoning' && b.blockId === blockId ? { ...b, translation: translated } : b);
      return { ...s, messages: s.messages.map((m) => (m.kind === 'assistant' ? { ...m, blocks: m.blocks.map(translate) } : m)) };
    }
    case 'diag:goal':
      return { ...s, goals: list(p.goals, asRecord) };
    case 'diag:plan':
      return { ...s, goals: Array.isArray(p.goals) ? list(p.goals, asRecord) : s.goals };
    case 'diag:tasks':
      return { ...s, tasks: list(p.todos, asRecord) };
    case 'diag:fork': {
      const id = text(p.new_session_id);
      return id ? addSaid({ ...s, serverSessionId: id }, 'diagnosis.forked', { id }) : s;
    }
    case 'diag:snapshot':
      return onSnapshot(s, p);
    case 'diag:authz':
      return onAuthz(s, p, now);
    case 'diag:authz_cancel': {
      const ids = [text(p.interaction_id), text(p.authz_request_id), text(p.call_id)].filter(Boolean);
      return { ...s, authz: s.authz.filter((a) => !ids.some((id) => matchesAuthz(a, id))) };
    }
    case 'diag:ask': {
      const callId = text(p.call_id);
      const questions = normalizeQuestions(p.questions);
      if (!callId || questions.length === 0) return s;
      const others = s.questions.filter((q) => q.callId !== callId);
      return { ...s, questions: [...others, { callId, questions, state: 'pending' }], requestStatus: { key: 'diagnosis.waitingUser' } };
    }
    case 'diag:ask_cancel':
      return questionState(s, text(p.call_id), 'skipped');
    case 'diag:connection':
      return onConnection(s, p, now);
    case 'diag:terminal': {
      const line: TerminalLine = {
        id: text(p.id),
        name: text(p.name),
        command: text(p.command),
        stream: text(p.stream),
        line: text(p.line),
        closed: bool(p.closed),
        exitError: text(p.exit_error),
      };
      return { ...s, terminal: [...s.terminal, line].slice(-TERMINAL_KEPT) };
    }
    case 'diag:browser':
      return text(p.url) ? { ...s, browserUrl: text(p.url) } : s;
    default:
      return s;
  }
}

export const viewRunning = (s: ViewState) => isRunning(s.status);

// An instruction added to the running session: shown as the user's (marked queued when it waits
// behind the current turn) before it is sent, so that what the agent answers goes below it.
export function steered(s: ViewState, message: string, position: 'front' | 'back', mark = ''): ViewState {
  const next = addUser(closeTurn(s), message, position === 'back');
  if (!mark) return next;
  const last = next.messages[next.messages.length - 1];
  return { ...next, messages: [...next.messages.slice(0, -1), { ...last, steer: mark }] };
}

// The service took the instruction (`taken`) or did not: its message stays, or leaves again.
export function steerSettled(s: ViewState, mark: string, taken: boolean): ViewState {
  const messages = taken
    ? s.messages.map((m) => (m.steer === mark ? { ...m, steer: undefined } : m))
    : s.messages.filter((m) => m.steer !== mark);
  return { ...s, messages };
}

// What the status line says of the run: waiting for the user while an approval or a question is
// open, else the run's own status.
export function shownStatus(s: ViewState): string {
  if (!isRunning(s.status)) return s.status;
  if (s.authz.length > 0) return 'waiting_approval';
  if (s.questions.some((q) => q.state === 'pending')) return 'waiting_answer';
  return s.status;
}

// The user stopped the session: the turn closes and the view says so.
export const stopped = (s: ViewState) => addSaid({ ...closeTurn(s), status: 'canceled' }, 'diagnosis.stopped');

// A request of a new run: the previous turn closes and the view starts over from "connecting".
// A retry of a refused request shows the request once: the refused one's message leaves.
export function runStarted(s: ViewState, shown: string, modelFamily: string, now: number, resume = false, retry = false): ViewState {
  const messages = retry && s.refusedRequest ? s.messages.filter((m) => m.id !== s.refusedRequest) : s.messages;
  return addUser(
    {
      ...closeTurn(s),
      messages,
      status: 'connecting',
      error: null,
      turnLimit: false,
      requestStatus: null,
      starting: { resume },
      refusedRequest: null,
      info: { ...s.info, startedAt: now, endedAt: 0, modelFamily },
    },
    shown,
  );
}
