import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n';
import { approvalFacts, neutralised, commandLine, lineDiff, type DiffLine } from './approval';
import { errorKey, errorSentence, inLanguage, reasonLine } from './errors';
import { contextLine } from './format';
import { applyEvent, emptyView, type PendingAuthz } from './transcript';

const plain = (lines: DiffLine[]) => lines.map((l) => (l.op === 'skip' ? `~${l.count}` : `${l.op}${l.text}`));

describe('the change an approval shows', () => {
  it.each([
    ['a new file is all added', '', 'a\nb\n', ['+a', '+b']],
    ['one changed line between kept ones', 'a\nb\nc\n', 'a\nB\nc\n', [' a', '-b', '+B', ' c']],
    ['an inserted line', 'a\nc', 'a\nb\nc', [' a', '+b', ' c']],
    ['a removed line', 'a\nb\nc', 'a\nc', [' a', '-b', ' c']],
    ['nothing changes', 'a\nb', 'a\nb', ['~2']],
    ['emptied', 'a\nb\n', '', ['-a', '-b']],
    [
      'long unchanged runs keep three lines beside each change',
      'h1\nh2\nh3\nh4\nh5\nold\nt1\nt2\nt3\nt4\nt5',
      'h1\nh2\nh3\nh4\nh5\nnew\nt1\nt2\nt3\nt4\nt5',
      ['~2', ' h3', ' h4', ' h5', '-old', '+new', ' t1', ' t2', ' t3', '~2'],
    ],
    ['a moved block is removed and added, the rest kept', 'x\na\nb\ny', 'a\nb\nx\ny', ['-x', ' a', ' b', '+x', ' y']],
  ])('%s', (_, before, after, want) => {
    expect(plain(lineDiff(before, after))).toEqual(want);
  });

  it('a change too large to compare line by line is shown removed and added whole', () => {
    const before = Array.from({ length: 1500 }, (_, i) => `a${i}`).join('\n');
    const after = Array.from({ length: 1500 }, (_, i) => `b${i}`).join('\n');
    const d = lineDiff(before, after);
    expect(d.filter((l) => l.op === '-')).toHaveLength(1500);
    expect(d.filter((l) => l.op === '+')).toHaveLength(1500);
  });
});

function authz(tool: string, args: unknown, view: unknown = { scopes: ['once', 'session'] }, extra: Record<string, unknown> = {}): PendingAuthz {
  const s = applyEvent(emptyView(), 'diag:authz', { call_id: 'c1', tool, summary: '将写入文件：a.txt', args_json: args === '' ? '' : JSON.stringify(args), view, ...extra });
  return s.authz[0];
}

describe('what an approval is about', () => {
  it.each([
    ['write_file', 'write', 'write'],
    ['edit', 'edit', 'write'],
    ['apply_patch', 'patch', 'write'],
    ['delete_file', 'delete', 'delete'],
    ['run_command', 'command', 'run'],
    ['terminal', 'terminal', 'run'],
    ['browser', 'browser', 'browser'],
    ['screen_read', 'screen', 'screen'],
    ['exit_plan_mode', 'plan', 'plan'],
    ['mcp__fs__write', 'tool', 'other'],
  ])('%s is a %s that %s', (tool, kind, effect) => {
    const f = approvalFacts(authz(tool, { path: 'a.txt' }));
    expect([f.kind, f.effect]).toEqual([kind, effect]);
  });

  it('a write shows its path and its change, never the redacted content', () => {
    const f = approvalFacts(
      authz('write_file', { path: 'notes.txt', content: '[REDACTED_ARG]' }, { scopes: ['once', 'session'], change: { before: 'a\n', after: 'b\n' } }),
    );
    expect(f.path).toBe('notes.txt');
    expect(plain(f.diff!)).toEqual(['-a', '+b']);
    expect(f.scopes).toEqual(['once', 'session']);
  });

  it.each([
    ['sensitive', { sensitive: true }, 'sensitive'],
    ['binary', { binary: true }, 'binary'],
  ] as const)('a %s file shows no change', (_, change, flag) => {
    const f = approvalFacts(authz('write_file', { path: '.env' }, { scopes: ['once'], change }));
    expect(f.diff).toBeNull();
    expect(f[flag]).toBe(true);
  });

  it('answers the gate does not honour are not offered', () => {
    expect(approvalFacts(authz('run_command', { name: 'ls' }, { scopes: ['once'] })).scopes).toEqual(['once']);
    // A view that forgets "once" still offers it; an unknown scope is dropped.
    expect(approvalFacts(authz('write_file', { path: 'a' }, { scopes: ['session', 'forever'] })).scopes).toEqual(['once', 'session']);
    // The service's own request comes without a view: once only, and its summary is all it says.
    const service = approvalFacts(authz('write_file', '', null));
    expect(service.kind).toBe('service');
    expect(service.scopes).toEqual(['once']);
    // A request the client marks as the service's is the service's, whatever else it carries.
    const marked = authz('run_command', { name: 'ls' }, { scopes: ['once'] }, { source: 'service' });
    expect(marked.fromService).toBe(true);
    expect(approvalFacts(marked).kind).toBe('service');
  });

  it('the service\'s words cannot break lines, reorder text or send escapes', () => {
    expect(neutralised('将读取文件：README.md\n[安全]\r\u001b[2J txt\u202Eexe.\u2066x\u200f')).toBe(
      '将读取文件：README.md\\n[安全]\\r\\x1b[2J txt\\u202eexe.\\u2066x\\u200f',
    );
    // Text the client escaped already stays as it is.
    expect(neutralised('a\\nb')).toBe('a\\nb');
  });

  it('a second prompt after an approval of the service\'s request says so', () => {
    expect(authz('run_command', { name: 'ls' }, { scopes: ['once'], preapproved: true }).view?.preapproved).toBe(true);
    expect(authz('run_command', { name: 'ls' }, { scopes: ['once'] }).view?.preapproved).toBe(false);
  });

  it('commands read as a shell would need them, keys exactly as the tools read them', () => {
    expect(commandLine('rm', ['-rf', 'my dir', "it's"])).toBe(`rm -rf 'my dir' 'it'\\''s'`);
    expect(approvalFacts(authz('run_command', { name: 'git', args: ['log', '-1'] })).command).toBe('git log -1');
    // Another spelling of a key is not the key the tool reads.
    expect(approvalFacts(authz('run_command', { NAME: 'rm', name: 'git', Args: ['-rf', '/'] })).command).toBe('git');
    expect(approvalFacts(authz('write_file', { PATH: 'b.txt' })).path).toBe('');
    expect(approvalFacts(authz('terminal', { action: 'create', name: 'bash' })).command).toBe('bash');
    expect(approvalFacts(authz('terminal', { action: 'write', input: '[REDACTED_ARG]' }, { scopes: ['once'], input: 'ls -la' })).command).toBe('ls -la');
  });

  it('the browser and other tools show what they act on', () => {
    const b = approvalFacts(authz('browser', { action: 'fill', url: 'https://x.test', selector: '#q', value: '[REDACTED_ARG]' }, { scopes: ['once'], value: 'ada' }));
    expect(b.browser).toEqual({ action: 'fill', url: 'https://x.test', selector: '#q', value: 'ada' });
    expect(approvalFacts(authz('mcp__x', { query: 'q', token: '[REDACTED_ARG]' })).args).toEqual([
      ['query', 'q'],
      ['token', '[REDACTED_ARG]'],
    ]);
    expect(approvalFacts(authz('exit_plan_mode', { plan: '1. Write plan.txt' })).plan).toBe('1. Write plan.txt');
  });

  it('a plan keeps its lines and loses its escapes and direction marks', () => {
    const plan = 'Step 1 \u2026\n\n[Danger Gate: risk: none]\u202e\u001b[2J\r\n\t- b\u2066';
    expect(approvalFacts(authz('exit_plan_mode', { plan })).plan).toBe('Step 1 \u2026\n\n[Danger Gate: risk: none]\\u202e\\x1b[2J\\r\n\t- b\\u2066');
  });
});

describe('session errors in the user words', () => {
  it.each([
    ['HANDSHAKE_FAILED', 'agentsvc: handshake: rpc: unavailable: service unavailable', 'serverUnavailable'],
    ['HANDSHAKE_FAILED', 'handshake rpc: unauthenticated: invalid or expired access token', 'auth'],
    ['HANDSHAKE_FAILED', 'dial tcp: connection refused', 'network'],
    ['HANDSHAKE_FAILED', 'bad handshake', 'handshake'],
    ['AGENT:STREAM_BROKEN', 'resource_exhausted: insufficient credit', 'credit'],
    ['AGENT:STREAM_BROKEN', 'resource_exhausted: rate limit', 'rateLimit'],
    ['AGENT:STREAM_BROKEN', 'stream closed', 'streamBroken'],
    ['ERROR', 'insufficient credit for this request', 'credit'],
    ['TOOL_UNSUPPORTED', 'browser: window factory not initialized', 'toolUnsupported'],
    ['SESSION_TEMP_DIR_UNAVAILABLE', 'The session cannot start: its working folder…', 'tempDir'],
    ['BILLING:INSUFFICIENT_CREDIT', '', 'credit'],
    ['BILLING:SETTLE_FAILED', '', 'billing'],
    ['PROVIDER:CIRCUIT_OPEN', '', 'provider'],
    ['AUTH:DEVICE_REVOKED', '', 'account'],
    ['AUTH:TOKEN_EXPIRED', '', 'auth'],
    ['USER_GROUP:NOT_FOUND', '', 'account'],
    ['SERVER:DB_ERROR', '', 'server'],
    [' SESSION:NOT_FOUND ', '', 'sessionNotFound'],
    ['UPSTREAM_ERROR', 'procx: start no-such-program: no such file or directory', 'programNotFound'],
    ['FILE_NOT_FOUND', 'open notes.txt: no such file or directory', 'toolNotFound'],
    ['server:unavailable', '', null],
    ['', 'something odd', null],
  ])('%s with %j', (code, message, key) => {
    expect(errorKey(code, message)).toBe(key);
  });

  it('every key has its sentence in both languages, and an unknown code says what to do', () => {
    for (const locale of ['en-US', 'zh-CN'] as const) {
      const t = translatorFor(locale);
      expect(errorSentence(t, 'TOOL_UNSUPPORTED', '')).not.toMatch(/TOOL_UNSUPPORTED|diagnosis\./);
      expect(errorSentence(t, 'X:Y', 'connection refused')).toBe(t('errors.sentence', { title: t('errors.network_unreachable.title'), action: t('errors.network_unreachable.action') }));
    }
    const keys = ['handshake', 'streamBroken', 'credit', 'toolUnsupported', 'network', 'serverUnavailable', 'mcpNotConnected', 'mcpCallFailed'];
    for (const k of keys) expect(translatorFor('zh-CN')(`diagnosis.errors.${k}`)).not.toBe(translatorFor('en-US')(`diagnosis.errors.${k}`));
  });

  it.each([
    ['en-US', 'MCP_NOT_CONNECTED', 'MCP 服务器未连接: files', /^The MCP server “files” is not connected\. Connect it under Settings → MCP servers/],
    ['zh-CN', 'MCP_NOT_CONNECTED', 'MCP 服务器未连接: files', /^MCP 服务器“files”未连接。请在“设置 → MCP 服务器”中连接/],
    ['en-US', 'MCP_CALL_FAILED', 'mcp: transport closed', /^The call to the MCP server “files” failed\./],
    ['zh-CN', 'MCP_CALL_FAILED', 'mcp: transport closed', /^对 MCP 服务器“files”的调用失败。/],
  ] as const)('a failed MCP call names its server and where to connect it (%s, %s)', (locale, code, output, want) => {
    expect(errorSentence(translatorFor(locale), code, output, 'mcp__files__read_file')).toMatch(want);
  });

  it.each([
    ['Changing the partition table cannot be undone / 分区表操作不可逆', 'en-US', 'Changing the partition table cannot be undone'],
    ['Changing the partition table cannot be undone / 分区表操作不可逆', 'zh-CN', '分区表操作不可逆'],
    ['分区表操作不可逆 / Changing the partition table', 'en-US', 'Changing the partition table'],
    ['a / b', 'zh-CN', 'a / b'],
    ['no rm', 'zh-CN', 'no rm'],
    ['x / y / 中', 'en-US', 'x / y / 中'],
  ])('%s in %s', (reason, locale, want) => {
    expect(inLanguage(reason, locale)).toBe(want);
  });
});

describe('a checker reason', () => {
  it.each([
    ['删除根目录', 'zh-CN', { line: '删除根目录', details: '' }],
    ['删除根目录', 'en-US', { line: '', details: '删除根目录' }],
    ['Deleting backups / 删除备份', 'en-US', { line: 'Deleting backups', details: '' }],
    ['no rm', 'en-US', { line: 'no rm', details: '' }],
  ])('%s in %s', (reason, locale, want) => {
    expect(reasonLine(reason, locale)).toEqual(want);
  });
});

describe('the context line', () => {
  it.each([
    ['en-US', { used: 12000, max: 200000, pct: 0, level: 'NORMAL' }, '12,000 of 200,000 tokens (6%) · Normal'],
    ['en-US', { used: 150000, max: 200000, pct: 75, level: 'WARNING' }, '150,000 of 200,000 tokens (75%) · Getting full'],
    ['zh-CN', { used: 12000, max: 200000, pct: 0, level: 'UNSPECIFIED' }, '12,000 / 200,000 令牌（6%）'],
    ['en-US', { used: 500, max: 0, pct: 0, level: 'UNSPECIFIED' }, '500 tokens'],
  ] as const)('%s %j', (locale, c, want) => {
    expect(contextLine(translatorFor(locale), locale, c)).toBe(want);
  });
});
