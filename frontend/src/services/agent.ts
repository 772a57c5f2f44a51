import { isBound, method, unboundMethod } from './call';
import { asRecord, bool, list, num, text, timeMs, type Rec } from './normalize';

const call = method('agentsvc', 'Service');
// Live sessions are bound by a newer agent service than some builds have; they are called by name.
const later = unboundMethod('agentsvc', 'Service');
export const agentHas = (name: string) => isBound('agentsvc', 'Service', name);

export interface LiveSessionHandle {
  clientSessionId: string;
  serverSessionId: string;
  title: string;
  status: string;
  projectRoot: string;
  running: boolean;
  startedAt: number;
  updatedAt: number;
  endedAt: number;
  error: string;
  modelFamily: string;
  reasoningEffort: string;
  titleLocked: boolean;
  // The saved session a resumed run continues; empty for a new session.
  resumedFrom: string;
}

export function toLiveSession(v: unknown): LiveSessionHandle {
  const r = asRecord(v);
  return {
    clientSessionId: text(r.client_session_id),
    serverSessionId: text(r.server_session_id),
    title: text(r.title),
    status: text(r.status),
    projectRoot: text(r.project_root),
    running: bool(r.running),
    startedAt: timeMs(r.started_at),
    updatedAt: timeMs(r.updated_at),
    endedAt: timeMs(r.ended_at),
    error: text(r.error),
    modelFamily: text(r.model_family),
    reasoningEffort: text(r.reasoning_effort),
    titleLocked: bool(r.title_locked),
    resumedFrom: text(r.resumed_from),
  };
}

export interface RecordedEvent {
  name: string;
  data: string;
  at: number;
}

export interface PendingInteraction {
  kind: string;
  callId: string;
  payload: string;
  at: number;
}

// A live session with what it recorded so far, for a view that attaches to it.
export interface LiveSnapshot extends LiveSessionHandle {
  events: RecordedEvent[];
  pending: PendingInteraction[];
}

export function toLiveSnapshot(v: unknown): LiveSnapshot | null {
  const r = asRecord(v);
  if (!text(r.client_session_id)) return null;
  return {
    ...toLiveSession(r),
    events: list(r.events, (e) => {
      const x = asRecord(e);
      return { name: text(x.name), data: text(x.data), at: num(x.at) };
    }),
    pending: list(r.pending, (e) => {
      const x = asRecord(e);
      return { kind: text(x.kind), callId: text(x.call_id), payload: text(x.payload), at: num(x.at) };
    }),
  };
}

export interface LiveStart {
  projectRoot: string;
  prompt: string;
  modelFamily: string;
  reasoningEffort: string;
  title: string;
  attachments: string[];
  // Set to continue a saved session instead of starting one.
  resumeFrom?: string;
}

export async function startLiveSession(s: LiveStart): Promise<LiveSessionHandle> {
  const common = [s.prompt] as unknown[];
  const tail = [s.modelFamily, s.reasoningEffort, s.title];
  const v = s.resumeFrom
    ? s.attachments.length > 0
      ? await later('ResumeLiveSessionWithAttachments', s.resumeFrom, s.projectRoot, ...common, 'full', ...tail, s.attachments)
      : await later('ResumeLiveSession', s.resumeFrom, s.projectRoot, ...common, 'full', ...tail)
    : s.attachments.length > 0
      ? await later('StartLiveSessionWithAttachments', s.projectRoot, ...common, ...tail, s.attachments)
      : await later('StartLiveSession', s.projectRoot, ...common, ...tail);
  return toLiveSession(v);
}

export const attachLiveSession = async (id: string) => toLiveSnapshot(await later('AttachLiveSession', id));
export const attachActiveLiveSession = async () => toLiveSnapshot(await later('AttachActiveLiveSession'));

export async function sendLiveMessage(id: string, message: string, position: 'front' | 'back', attachments: string[]) {
  const interrupt = position === 'front';
  if (attachments.length > 0) await later('SendLiveMessageWithAttachments', id, message, position, interrupt, attachments);
  else await later('SendLiveMessage', id, message, position, interrupt);
}

export const updateSessionConfig = async (id: string, modelFamily: string, reasoningEffort: string) =>
  void (await later('UpdateSessionConfig', id, modelFamily, reasoningEffort));
export const respondLiveAuthz = async (id: string, callId: string, approved: boolean, scope: 'once' | 'session') =>
  void (await later('RespondLiveAuthz', id, callId, approved, scope));
export const respondLiveAsk = async (id: string, callId: string, answers: string) =>
  void (await later('RespondLiveAsk', id, callId, answers));
export const terminalWrite = async (terminalId: string, input: string) =>
  void (await later('TerminalWriteStdin', terminalId, input));

export const forkSession = async (serverSessionId: string, prompt: string, inherit: 'full' | 'compressed') =>
  void (await call('ForkSession', serverSessionId, prompt, inherit));
export const overrideCompactSummary = async (seq: number, summary: string) =>
  void (await call('OverrideCompactSummary', seq, summary));
export const saveClipboardAttachment = async (name: string, mediaType: string, base64: string) =>
  text(await call('SaveClipboardAttachment', name, mediaType, base64));
export const browserCurrentUrl = async () => text(await call('BrowserCurrentURL'));
export const browserOpenExternal = async (url: string) => void (await call('BrowserOpenExternal', url));

export interface SnapshotItem {
  id: string;
  label: string;
  fileCount: number;
  createdAt: number;
  // `reverted`: put back by a revert of that file (file change records only).
  entries: Array<{ path: string; existed: boolean; reverted: boolean }>;
  tool: string;
  callId: string;
  source: string;
  partial: boolean;
  // The path the checkpoint was made for when not this project's (the project moved, or the store
  // was copied here); restored only with the user's word that this project moved from there.
  madeFor: string;
}

export function toSnapshotItem(v: unknown): SnapshotItem {
  const r = asRecord(v);
  return {
    id: text(r.id),
    label: text(r.label) || text(r.id),
    fileCount: num(r.file_count),
    createdAt: timeMs(r.created_at),
    entries: list(r.entries, (e) => ({ path: text(asRecord(e).path), existed: bool(asRecord(e).existed), reverted: bool(asRecord(e).reverted) })),
    tool: text(r.tool),
    callId: text(r.call_id),
    source: text(r.source),
    partial: bool(r.partial),
    madeFor: text(r.made_for),
  };
}

export const listSnapshots = async () => list(await call('ListSnapshots'), toSnapshotItem);
export const restoreSnapshot = async (id: string) => num(await call('RestoreSnapshot', id));
export const listProjectSnapshots = async (root: string) => list(await call('ListProjectSnapshots', root), toSnapshotItem);
// `movedFrom`: the path the user confirmed this project was moved from; empty when not asked.
export const restoreProjectSnapshot = async (root: string, id: string, movedFrom = '') =>
  num(await call('RestoreProjectSnapshot', root, id, movedFrom));
export const diffProjectSnapshot = async (root: string, id: string, path: string) => text(await call('DiffProjectSnapshot', root, id, path));
export const restoreSnapshotFile = async (id: string, path: string) => (await call('RestoreSnapshotFile', id, path)) === true;
export const restoreProjectSnapshotFile = async (root: string, id: string, path: string, movedFrom = '') =>
  (await call('RestoreProjectSnapshotFile', root, id, path, movedFrom)) === true;
export const diffSnapshot = async (id: string, path: string) => text(await call('DiffSnapshot', id, path));
export const deleteSnapshot = async (id: string) => void (await call('DeleteSnapshot', id));
export const rollbackLatest = async () => num(await call('RollbackLatest'));
export const listFileChangeRecords = async (root: string, sessionIds: string[]) =>
  list(await call('ListFileChangeRecords', root, sessionIds), toSnapshotItem);

export interface Skill {
  id: string;
  name: string;
  description: string;
  commands: string[];
  enabled: boolean;
}

export const listSkills = async (root: string): Promise<Skill[]> =>
  list(await call('ListSkills', root), (v) => {
    const r = asRecord(v);
    return { id: text(r.id), name: text(r.name), description: text(r.description), commands: list(r.commands, text), enabled: r.enabled !== false };
  });
export const setSkillEnabled = async (id: string, enabled: boolean) => void (await call('SetSkillEnabled', id, enabled));

export interface UserCommand {
  name: string;
  description: string;
  prompt: string;
}

export const listUserCommands = async (): Promise<UserCommand[]> =>
  list(await call('ListUserCommands'), (v) => {
    const r = asRecord(v);
    return { name: text(r.name), description: text(r.description), prompt: text(r.prompt) };
  });

export const saveUserCommand = async (c: UserCommand) =>
  void (await call('SaveUserCommand', c.name.trim(), c.description.trim(), c.prompt));
// Saves the command edited from `original` (empty for a new one) in one write; a name that
// another command holds is refused.
export const storeUserCommand = async (original: string, c: UserCommand) =>
  void (await call('StoreUserCommand', original, c.name.trim(), c.description.trim(), c.prompt));
export const deleteUserCommand = async (name: string) => void (await call('DeleteUserCommand', name));

export interface PermissionRule {
  id: string;
  name: string;
  enabled: boolean;
  toolGlob: string;
  pathGlob: string;
  args: Array<{ key: string; glob: string }>;
  action: 'allow' | 'deny' | 'ask';
}

const RULE_ACTIONS = ['allow', 'deny', 'ask'] as const;

export function toPermissionRule(v: unknown): PermissionRule {
  const r = asRecord(v);
  return {
    id: text(r.id),
    name: text(r.name),
    enabled: bool(r.enabled),
    toolGlob: text(r.tool_glob),
    pathGlob: text(r.path_glob),
    args: list(r.args, (a) => ({ key: text(asRecord(a).key), glob: text(asRecord(a).glob) })),
    action: RULE_ACTIONS.find((a) => a === r.action) ?? 'ask',
  };
}

export const getPermissionRules = async () => list(asRecord(await call('GetPermissionRules')).rules, toPermissionRule);
export const setPermissionRules = async (rules: PermissionRule[]) =>
  void (await call('SetPermissionRules', {
    rules: rules.map((r) => ({
      id: r.id,
      name: r.name,
      enabled: r.enabled,
      tool_glob: r.toolGlob,
      path_glob: r.pathGlob,
      args: r.args.filter((a) => a.key.trim() !== ''),
      action: r.action,
    })),
  }));

export interface RuleTest {
  matched: boolean;
  ruleId: string;
  ruleName: string;
  ruleAction: string;
  finalAction: string;
  dangerDowngraded: boolean;
}

export async function testPermissionRule(tool: string, argsJson: string, danger: string): Promise<RuleTest> {
  const r = asRecord(await call('TestPermissionRule', tool, argsJson, danger));
  return {
    matched: bool(r.matched),
    ruleId: text(r.rule_id),
    ruleName: text(r.rule_name),
    ruleAction: text(r.rule_action),
    finalAction: text(r.final_action),
    dangerDowngraded: bool(r.danger_downgraded),
  };
}

export const listLiveSessions = async () => list(await later('ListLiveSessions'), toLiveSession);
export const cancelLiveSession = async (clientSessionId: string, reason: string) =>
  void (await later('CancelLiveSession', clientSessionId, reason));

// Records that the service keeps in snake_case and the pages in their own names.
type FieldMap<T> = Array<[keyof T & string, string]>;

function fromWire<T>(map: FieldMap<T>, v: unknown): T {
  const r = asRecord(v);
  const out: Rec = {};
  for (const [page, wire] of map) out[page] = num(r[wire]);
  return out as T;
}

function toWire<T>(map: FieldMap<T>, v: T): Rec {
  const out: Rec = {};
  for (const [page, wire] of map) out[wire] = num((v as Rec)[page]);
  return out;
}

export interface ClientRuntime {
  authzTimeoutSec: number;
  askTimeoutSec: number;
  handshakeTimeoutSec: number;
  firstFrameTimeoutSec: number;
  heartbeatIntervalSec: number;
  reconnectMaxRetries: number;
}

const RUNTIME_FIELDS: FieldMap<ClientRuntime> = [
  ['authzTimeoutSec', 'authz_timeout_sec'],
  ['askTimeoutSec', 'ask_timeout_sec'],
  ['handshakeTimeoutSec', 'handshake_timeout_sec'],
  ['firstFrameTimeoutSec', 'first_frame_timeout_sec'],
  ['heartbeatIntervalSec', 'heartbeat_interval_sec'],
  ['reconnectMaxRetries', 'reconnect_max_retries'],
];

export interface SessionOverrides {
  maxTurns: number;
  toolTimeoutMs: number;
  firstTokenTimeoutMs: number;
  contextWarningPct: number;
  contextPrunePct: number;
  contextCompactPct: number;
}

const OVERRIDE_FIELDS: FieldMap<SessionOverrides> = [
  ['maxTurns', 'max_turns'],
  ['toolTimeoutMs', 'tool_timeout_ms'],
  ['firstTokenTimeoutMs', 'first_token_timeout_ms'],
  ['contextWarningPct', 'context_warning_pct'],
  ['contextPrunePct', 'context_prune_pct'],
  ['contextCompactPct', 'context_compact_pct'],
];

export const clientRuntimeFromWire = (v: unknown) => fromWire(RUNTIME_FIELDS, v);
export const clientRuntimeToWire = (v: ClientRuntime) => toWire(RUNTIME_FIELDS, v);
export const sessionOverridesFromWire = (v: unknown) => fromWire(OVERRIDE_FIELDS, v);
export const sessionOverridesToWire = (v: SessionOverrides) => toWire(OVERRIDE_FIELDS, v);

export const getClientRuntime = async () => clientRuntimeFromWire(await call('GetClientRuntime'));
export const setClientRuntime = async (v: ClientRuntime) => void (await call('SetClientRuntime', clientRuntimeToWire(v)));
export const getSessionOverrides = async () => sessionOverridesFromWire(await call('GetSessionOverrides'));
export const setSessionOverrides = async (v: SessionOverrides) =>
  void (await call('SetSessionOverrides', sessionOverridesToWire(v)));

export type AuthzMode = 'always' | 'per_tool' | 'per_session' | 'never';
const AUTHZ_MODES: AuthzMode[] = ['always', 'per_tool', 'per_session', 'never'];
// The modes a user can pick; the service keeps "auto_review" as "per_tool".
export const OFFERED_AUTHZ_MODES = [...AUTHZ_MODES, 'auto_review'] as const;
export const OVERRIDABLE_TOOLS = ['write_file', 'delete_file', 'apply_patch', 'run_command'] as const;

export interface AuthzPolicy {
  mode: AuthzMode;
  overrides: Record<string, 'always' | 'never'>;
}

export function authzPolicyFromWire(v: unknown): AuthzPolicy {
  const r = asRecord(v);
  const mode = AUTHZ_MODES.find((m) => m === r.mode) ?? 'per_tool';
  const overrides: AuthzPolicy['overrides'] = {};
  for (const [tool, value] of Object.entries(asRecord(r.overrides))) {
    if (value === 'always' || value === 'never') overrides[tool] = value;
  }
  return { mode, overrides };
}

export const getAuthzPolicy = async () => authzPolicyFromWire(await call('GetAuthzPolicy'));
export const setAuthzPolicy = async (mode: string, overrides: Record<string, string>) =>
  void (await call('SetAuthzPolicy', mode, overrides));

export interface AccessEntry {
  pattern: string;
  enabled: boolean;
  reason: string;
}

export interface AccessPolicy {
  commandWhitelist: AccessEntry[];
  commandBlacklist: AccessEntry[];
  dirWhitelist: AccessEntry[];
  dirBlacklist: AccessEntry[];
}

function accessEntries(v: unknown): AccessEntry[] {
  return list(v, (e) => {
    const r = asRecord(e);
    return { pattern: text(r.pattern).trim(), enabled: bool(r.enabled), reason: text(r.reason).trim() };
  }).filter((e) => e.pattern !== '');
}

export function accessPolicyFromWire(v: unknown): AccessPolicy {
  const r = asRecord(v);
  return {
    commandWhitelist: accessEntries(r.command_whitelist),
    commandBlacklist: accessEntries(r.command_blacklist),
    dirWhitelist: accessEntries(r.dir_whitelist),
    dirBlacklist: accessEntries(r.dir_blacklist),
  };
}

export function accessPolicyToWire(v: AccessPolicy): Rec {
  return {
    command_whitelist: accessEntries(v.commandWhitelist),
    command_blacklist: accessEntries(v.commandBlacklist),
    dir_whitelist: accessEntries(v.dirWhitelist),
    dir_blacklist: accessEntries(v.dirBlacklist),
  };
}

export const getAccessPolicy = async () => accessPolicyFromWire(await call('GetAccessPolicy'));
export const setAccessPolicy = async (v: AccessPolicy) => void (await call('SetAccessPolicy', accessPolicyToWire(v)));

export const getGlobalUserDirectives = async () => text(await call('GetGlobalUserDirectives')).trim();
export const setGlobalUserDirectives = async (t: string) => void (await call('SetGlobalUserDirectives', t.trim()));
export const getProjectUserDirectives = async (root: string) => text(await call('GetProjectUserDirectives', root)).trim();
export const setProjectUserDirectives = async (root: string, t: string) =>
  void (await call('SetProjectUserDirectives', root, t.trim()));
export const getMergedUserDirectives = async (root: string) => text(await call('GetMergedUserDirectives', root)).trim();
