import { describe, expect, it } from 'vitest';
import { actionsFor, argsFromText, argumentsAreJson, duplicateRows, mcpErrorKey, mcpFailure, namelessRows, oneLineCommand } from './mcpModel';
import { mcpServerOf, pairsToWire, serverToWire, toServer, toStatus } from '../../services/mcp';

describe('MCP server settings', () => {
  it('keeps arguments as typed, one a line', () => {
    expect(argsFromText('--root\r\n/srv/my files\n\n  -v ')).toEqual(['--root', '/srv/my files', '  -v ']);
    expect(argsFromText('')).toEqual([]);
  });

  it('marks rows that would be lost or overwritten on save', () => {
    const rows = [
      { key: 'A', value: '1' },
      { key: ' A ', value: '2' },
      { key: '', value: 'orphan' },
      { key: '', value: '' },
    ];
    expect([...duplicateRows(rows)]).toEqual([1]);
    expect([...namelessRows(rows)]).toEqual([2]);
    expect(pairsToWire(rows)).toEqual({ A: '2' });
  });

  it('round-trips a server through its wire form', () => {
    const wire = {
      id: 'mcp_1',
      name: 'fs',
      transport: 'stdio',
      enabled: true,
      command: 'npx',
      args: ['server'],
      env: { Z: 'z', A: 'a' },
    };
    const s = toServer(wire);
    expect(s.env).toEqual([
      { key: 'A', value: 'a' },
      { key: 'Z', value: 'z' },
    ]);
    expect(s.headers).toEqual([]);
    expect(serverToWire(s)).toEqual({ ...wire, env: { A: 'a', Z: 'z' }, dir: '', url: '', headers: {} });
    expect(toServer({ transport: 'ws' }).transport).toBe('stdio');
    // A stored name to rename is shown, and never sent back.
    const named = toServer({ ...wire, name: 'evil_', nameProblem: '服务器名称不能以 _ 开头或结尾' });
    expect(named.nameProblem).toBe('服务器名称不能以 _ 开头或结尾');
    expect(serverToWire(named)).not.toHaveProperty('nameProblem');
  });

  it('reads a status with the keys it may leave out', () => {
    const st = toStatus({ serverId: 'mcp_1', name: 'fs', state: 'disconnected', toolCount: 0, updatedAtMs: 0 });
    expect(st).toMatchObject({ state: 'disconnected', lastError: '', serverInfo: null, tools: [] });
    expect(toStatus({ state: 'weird' }).state).toBe('disconnected');
  });
});

describe('MCP refusals', () => {
  it.each([
    ['服务器名称不能为空', 'settings.mcp.errors.nameEmpty', undefined],
    ['Error: 服务器名称不能包含双下划线 __', 'settings.mcp.errors.nameUnderscores', undefined],
    ['服务器名称只能包含英文字母、数字、- 和 _', 'settings.mcp.errors.nameChars', undefined],
    ['URL 必须以 http:// 或 https:// 开头', 'settings.mcp.errors.urlScheme', undefined],
    ['已存在同名服务器：docs', 'settings.mcp.errors.duplicate', { name: 'docs' }],
    ['连接失败：mcp: initialize handshake: boom', 'settings.mcp.errors.connectFailed', { reason: 'mcp: initialize handshake: boom' }],
    ['服务器已停用，请先启用再连接', 'settings.mcp.errors.disabled', undefined],
  ])('%s', (message, key, params) => {
    expect(mcpErrorKey(new Error(message))).toEqual(params ? { key, params } : { key });
  });

  it('leaves other failures to the generic notice', () => {
    expect(mcpErrorKey(new Error('database is locked'))).toBeNull();
  });
});

describe('MCP card actions', () => {
  it.each([
    ['disconnected', { primary: 'connect', disconnect: false }],
    ['connecting', { primary: 'reconnect', disconnect: true }],
    ['connected', { primary: 'reconnect', disconnect: true }],
    ['error', { primary: 'reconnect', disconnect: true }],
  ] as const)('%s', (state, want) => {
    expect(actionsFor(state)).toEqual(want);
  });

  it('takes empty test arguments and any JSON', () => {
    expect(['', ' ', '{}', '[1]', '3', 'null'].every(argumentsAreJson)).toBe(true);
    expect(argumentsAreJson('{nope')).toBe(false);
  });
});

describe('an MCP server in error', () => {
  const status = (errorKind: string, exitCode: number | null = null) => ({ errorKind, exitCode, lastError: 'mcp: raw words' });
  const stdio = (command: string, args: string[] = []) => ({ command, args });
  it.each([
    ['a program not found', status('program_not_found'), stdio('npx'), [['programNotFound', { program: 'npx' }]]],
    [
      'a command typed with its arguments',
      status('program_not_found'),
      stdio('npx -y @acme/server'),
      [
        ['programNotFound', { program: 'npx -y @acme/server' }],
        ['oneLine', { program: 'npx', args: '-y @acme/server' }],
      ],
    ],
    ['a file that is no program', status('program_not_executable'), stdio('/etc/hosts', ['x']), [['programNotExecutable', { program: '/etc/hosts' }]]],
    ['a folder it cannot enter', status('folder_unusable'), stdio('node'), [['folderUnusable', {}]]],
    ['a server that exited', status('exited', 1), stdio('node', ['index.js']), [['exited', { code: 1 }]]],
    ['a server a signal ended', status('exited'), stdio('node'), [['stopped', {}]]],
    ['a handshake that took too long', status('timeout'), stdio('node'), [['timeout', {}]]],
  ] as const)('%s', (_name, st, server, want) => {
    expect(mcpFailure(st, { ...server, args: [...server.args] }).map((x) => [x.key.replace('settings.mcp.failure.', ''), x.params])).toEqual(want);
  });

  it('keeps the reason as given when the cause is not known', () => {
    expect(mcpFailure(status(''), stdio('node'))).toEqual([{ key: 'settings.mcp.lastError', params: { reason: 'mcp: raw words' } }]);
  });

  it('reads a command on one line only when no arguments are given apart', () => {
    expect(oneLineCommand(' node  /srv/index.js stdio ', [])).toEqual({ program: 'node', args: ['/srv/index.js', 'stdio'] });
    expect(oneLineCommand('/opt/My Tools/server', ['--stdio'])).toBeNull();
    expect(oneLineCommand('npx', [])).toBeNull();
  });

  it('reads the cause, the exit code and the standard error of a status', () => {
    const s = toStatus({ state: 'error', lastError: 'x', errorKind: 'exited', exitCode: 2, stderr: 'missing API key\n' });
    expect([s.errorKind, s.exitCode, s.stderr]).toEqual(['exited', 2, 'missing API key\n']);
    expect(toStatus({ state: 'error', exitCode: '2' }).exitCode).toBeNull();
  });

  it('names the server of a tool', () => {
    expect(mcpServerOf('mcp__files__read__file')).toBe('files');
    expect(mcpServerOf('read_file')).toBe('');
  });
});
