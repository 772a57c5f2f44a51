import { errorText } from '../../errors/clean';
import type { McpServer, McpState, Pair } from '../../services/mcp';

// A new server starts as stdio, enabled, with nothing else filled in.
export const blankServer = (): McpServer => ({
  id: '',
  name: '',
  transport: 'stdio',
  enabled: true,
  command: '',
  args: [],
  env: [],
  dir: '',
  url: '',
  headers: [],
  nameProblem: '',
});

// One argument per line, taken as typed (an argument may hold spaces); empty lines are none.
export function argsFromText(input: string): string[] {
  return input
    .split('\n')
    .map((l) => l.replace(/\r$/, ''))
    .filter((l) => l !== '');
}

export const argsToText = (args: string[]) => args.join('\n');

// Rows whose name (trimmed) an earlier row already has: saved, the later value would replace the
// earlier one without a word.
export function duplicateRows(rows: Pair[]): Set<number> {
  const seen = new Set<string>();
  const out = new Set<number>();
  rows.forEach((r, i) => {
    const key = r.key.trim();
    if (!key) return;
    if (seen.has(key)) out.add(i);
    seen.add(key);
  });
  return out;
}

// Rows with a value but no name would be dropped on save.
export function namelessRows(rows: Pair[]): Set<number> {
  const out = new Set<number>();
  rows.forEach((r, i) => {
    if (!r.key.trim() && r.value !== '') out.add(i);
  });
  return out;
}

// The service's refusals (its texts are Chinese) as dictionary keys with their parameters.
const EXACT: Record<string, string> = {
  服务器名称不能为空: 'nameEmpty',
  '服务器名称不能包含双下划线 __': 'nameUnderscores',
  '服务器名称只能包含英文字母、数字、- 和 _': 'nameChars',
  '传输方式必须是 stdio、http 或 sse 之一': 'transport',
  'stdio 传输必须指定启动命令': 'commandEmpty',
  'http/sse 传输必须指定 URL': 'urlEmpty',
  'URL 必须以 http:// 或 https:// 开头': 'urlScheme',
  未找到要更新的服务器: 'notFound',
  未找到服务器: 'notFound',
  '服务器已停用，请先启用再连接': 'disabled',
  '连接已取消：服务器已断开或设置已更改': 'cancelled',
};
const PREFIXES: Array<[string, string, string]> = [
  ['已存在同名服务器：', 'duplicate', 'name'],
  ['连接失败：', 'connectFailed', 'reason'],
];

export interface McpErrorKey {
  key: string;
  params?: Record<string, string>;
}

export function mcpErrorKey(err: unknown): McpErrorKey | null {
  const message = errorText(err);
  const exact = EXACT[message];
  if (exact) return { key: `settings.mcp.errors.${exact}` };
  for (const [prefix, key, param] of PREFIXES) {
    if (message.startsWith(prefix)) {
      return { key: `settings.mcp.errors.${key}`, params: { [param]: message.slice(prefix.length) } };
    }
  }
  return null;
}

export interface McpActions {
  // The first button: Connect, or Reconnect once there is a connection (or a failed one).
  primary: 'connect' | 'reconnect';
  disconnect: boolean;
}

// What a server's card offers in each state. The first button stays in place as its word
// changes, so the keyboard focus stays on it.
export function actionsFor(state: McpState): McpActions {
  return { primary: state === 'disconnected' ? 'connect' : 'reconnect', disconnect: state !== 'disconnected' };
}

// The arguments of a tool test: empty means none, otherwise JSON of any kind.
export function argumentsAreJson(input: string): boolean {
  const t = input.trim();
  if (t === '') return true;
  try {
    JSON.parse(t);
    return true;
  } catch {
    return false;
  }
}

// A command typed with its arguments on one line ("npx -y pkg"): the program and the rest, one
// argument a word, when no arguments are given apart; null otherwise. A path with spaces is a
// program of its own only when the user says so by filling in the arguments.
export function oneLineCommand(command: string, args: string[]): { program: string; args: string[] } | null {
  const words = command.trim().split(/\s+/);
  if (args.length > 0 || words.length < 2) return null;
  return { program: words[0], args: words.slice(1) };
}

export interface McpFailureText {
  key: string;
  params: Record<string, string | number>;
}

// Why a server is in error, as a sentence: its cause when the client knows it, else the reason
// as the client gave it.
export function mcpFailure(
  status: { errorKind: string; exitCode: number | null; lastError: string },
  server: { command: string; args: string[] },
): McpFailureText[] {
  const program = server.command.trim();
  const out: McpFailureText[] = [];
  switch (status.errorKind) {
    case 'program_not_found':
      out.push({ key: 'settings.mcp.failure.programNotFound', params: { program } });
      break;
    case 'program_not_executable':
      out.push({ key: 'settings.mcp.failure.programNotExecutable', params: { program } });
      break;
    case 'folder_unusable':
      out.push({ key: 'settings.mcp.failure.folderUnusable', params: {} });
      break;
    case 'exited':
      out.push(
        status.exitCode === null
          ? { key: 'settings.mcp.failure.stopped', params: {} }
          : { key: 'settings.mcp.failure.exited', params: { code: status.exitCode } },
      );
      break;
    case 'timeout':
      out.push({ key: 'settings.mcp.failure.timeout', params: {} });
      break;
    default:
      out.push({ key: 'settings.mcp.lastError', params: { reason: status.lastError } });
  }
  const split = oneLineCommand(server.command, server.args);
  if (split && (status.errorKind === 'program_not_found' || status.errorKind === 'program_not_executable')) {
    out.push({ key: 'settings.mcp.failure.oneLine', params: { program: split.program, args: split.args.join(' ') } });
  }
  return out;
}
