import { callByName } from '../runtime';
import { SERVICES } from './call';
import { asRecord, bool, list, num, text, type Rec } from './normalize';

// The settings page calls the MCP service by its full method names.
const call = (name: string, ...args: unknown[]) => callByName(`${SERVICES}/mcpsvc.Service.${name}`, ...args);

export const STATUS_EVENT_PREFIX = 'mcp:status:';

export type Transport = 'stdio' | 'http' | 'sse';
export const TRANSPORTS: Transport[] = ['stdio', 'http', 'sse'];

// One environment variable or header; the page edits them as rows.
export interface Pair {
  key: string;
  value: string;
}

export interface McpServer {
  id: string;
  name: string;
  transport: Transport;
  enabled: boolean;
  command: string;
  args: string[];
  env: Pair[];
  dir: string;
  url: string;
  headers: Pair[];
  // Why a stored name must be renamed before the server connects; never sent back.
  nameProblem: string;
}

export interface McpTool {
  name: string;
  qualifiedName: string;
  title: string;
  description: string;
  inputSchema: string;
}

export type McpState = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface McpStatus {
  serverId: string;
  name: string;
  state: McpState;
  lastError: string;
  // Why it is in error, when the client knows ("program_not_found", "exited", ...), the exit
  // code of a stdio server that stopped, and the last of its standard error, masked.
  errorKind: string;
  exitCode: number | null;
  stderr: string;
  serverInfo: { name: string; version: string; protocolVersion: string; instructions: string } | null;
  tools: McpTool[];
  toolCount: number;
  updatedAtMs: number;
}

export interface McpCallResult {
  ok: boolean;
  output: string;
  errorCode: string;
  isToolError: boolean;
}

const STATES: McpState[] = ['disconnected', 'connecting', 'connected', 'error'];

function pairs(v: unknown): Pair[] {
  return Object.entries(asRecord(v))
    .map(([key, value]) => ({ key, value: text(value) }))
    .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// Rows without a name are left out.
export function pairsToWire(rows: Pair[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) {
    const key = r.key.trim();
    if (key) out[key] = r.value;
  }
  return out;
}

export function toServer(v: unknown): McpServer {
  const r = asRecord(v);
  const transport = text(r.transport) as Transport;
  return {
    id: text(r.id),
    name: text(r.name),
    transport: TRANSPORTS.includes(transport) ? transport : 'stdio',
    enabled: bool(r.enabled),
    command: text(r.command),
    args: list(r.args, text),
    env: pairs(r.env),
    dir: text(r.dir),
    url: text(r.url),
    headers: pairs(r.headers),
    nameProblem: text(r.nameProblem),
  };
}

export function serverToWire(s: McpServer): Rec {
  return {
    id: s.id,
    name: s.name,
    transport: s.transport,
    enabled: s.enabled,
    command: s.command,
    args: s.args,
    env: pairsToWire(s.env),
    dir: s.dir,
    url: s.url,
    headers: pairsToWire(s.headers),
  };
}

export function toStatus(v: unknown): McpStatus {
  const r = asRecord(v);
  const state = text(r.state) as McpState;
  const info = r.serverInfo && typeof r.serverInfo === 'object' ? asRecord(r.serverInfo) : null;
  return {
    serverId: text(r.serverId),
    name: text(r.name),
    state: STATES.includes(state) ? state : 'disconnected',
    lastError: text(r.lastError),
    errorKind: text(r.errorKind),
    exitCode: typeof r.exitCode === 'number' && Number.isInteger(r.exitCode) ? r.exitCode : null,
    stderr: text(r.stderr),
    serverInfo: info
      ? { name: text(info.name), version: text(info.version), protocolVersion: text(info.protocolVersion), instructions: text(info.instructions) }
      : null,
    tools: list(r.tools, (t) => {
      const x = asRecord(t);
      return {
        name: text(x.name),
        qualifiedName: text(x.qualifiedName),
        title: text(x.title),
        description: text(x.description),
        inputSchema: text(x.inputSchema),
      };
    }),
    toolCount: num(r.toolCount),
    updatedAtMs: num(r.updatedAtMs),
  };
}

export function toCallResult(v: unknown): McpCallResult {
  const r = asRecord(v);
  return { ok: bool(r.ok), output: text(r.output), errorCode: text(r.errorCode), isToolError: bool(r.isToolError) };
}

export const listServers = async () => list(await call('ListServers'), toServer);
export const createServer = async (s: McpServer) => toServer(await call('CreateServer', serverToWire(s)));
export const updateServer = async (s: McpServer) => void (await call('UpdateServer', serverToWire(s)));
export const deleteServer = async (id: string) => void (await call('DeleteServer', id));
export const setEnabled = async (id: string, enabled: boolean) => void (await call('SetEnabled', id, enabled));
export const connect = async (id: string) => void (await call('Connect', id));
export const reconnect = async (id: string) => void (await call('Reconnect', id));
export const disconnect = async (id: string) => void (await call('Disconnect', id));
export const listStatus = async () => list(await call('ListStatus'), toStatus);
export const callTool = async (name: string, args: string) => toCallResult(await call('CallTool', name, args));

// The qualified name of a tool, "mcp__<server>__<tool>", split at the first "__" after the prefix.
export function mcpServerOf(qualified: string): string {
  if (!qualified.startsWith('mcp__')) return '';
  const rest = qualified.slice(5);
  const at = rest.indexOf('__');
  return at > 0 ? rest.slice(0, at) : '';
}
