import { isBound, method, unboundMethod } from './call';
import { asRecord, bool, list, num, text, timeMs, type Rec } from './normalize';

const call = method('agentsvc', 'Service');
// Live sessions, policies and directives are not bound by this build's agent service.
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

export const getAuthzPolicy = async () => authzPolicyFromWire(await later('GetAuthzPolicy'));
export const setAuthzPolicy = async (mode: string, overrides: Record<string, string>) =>
  void (await later('SetAuthzPolicy', mode, overrides));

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

export const getAccessPolicy = async () => accessPolicyFromWire(await later('GetAccessPolicy'));
export const setAccessPolicy = async (v: AccessPolicy) => void (await later('SetAccessPolicy', accessPolicyToWire(v)));

export const getGlobalUserDirectives = async () => text(await later('GetGlobalUserDirectives')).trim();
export const setGlobalUserDirectives = async (t: string) => void (await later('SetGlobalUserDirectives', t.trim()));
export const getProjectUserDirectives = async (root: string) => text(await later('GetProjectUserDirectives', root)).trim();
export const setProjectUserDirectives = async (root: string, t: string) =>
  void (await later('SetProjectUserDirectives', root, t.trim()));
export const getMergedUserDirectives = async (root: string) => text(await later('GetMergedUserDirectives', root)).trim();
