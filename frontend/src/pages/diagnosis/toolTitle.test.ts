import { describe, expect, it } from 'vitest';
import { translatorFor, type Locale } from '../../i18n';
import { applyEvent, emptyView, storedToolCall, type ProbeView, type ToolCall } from '../../hooks/session/transcript';
import { approvalHeading, approvalToolWords } from './ApprovalCard';
import { callTarget, detailsCode, detailsOutput, probeWords, refusalSentence, say, toolTitle } from './Transcript';

describe('a tool card names what the call does', () => {
  it.each([
    ['en-US', 'write_file', 'Write a file'],
    ['zh-CN', 'write_file', '写入文件'],
    ['en-US', 'mcp__everything__echo', 'echo (everything)'],
    ['zh-CN', 'mcp__everything__echo', 'everything 的 echo'],
    ['en-US', 'computer_status_snapshot', 'Check the computer'],
    ['en-US', 'disk_io_snapshot', 'Check: Disk activity'],
    ['zh-CN', 'memory_snapshot', '检查：内存'],
    // A tool the client has no words for keeps its name.
    ['en-US', 'made_up_tool', 'made_up_tool'],
    ['en-US', 'made_up_snapshot', 'made_up_snapshot'],
  ] as const)('%s: %s is "%s"', (locale, tool, title) => {
    expect(toolTitle(translatorFor(locale), tool)).toBe(title);
  });
});

describe('an approval card names the tool in its body and hint as the transcript does', () => {
  it.each([
    ['en-US', 'tool', 'mcp__everything__echo', 'The agent wants to run the tool “echo (everything)” with these arguments:', '“Allow for this session” lets this session’s later calls to “echo (everything)” run without asking.'],
    ['zh-CN', 'tool', 'mcp__everything__echo', '智能体想要用以下参数运行工具“everything 的 echo”：', '“本会话内允许”会让本会话之后对“everything 的 echo”的调用不再询问、直接执行。'],
    ['en-US', 'write', 'write_file', null, '“Allow for this session” lets this session’s later calls to “Write a file” run without asking.'],
  ] as const)('%s %s', (locale, what, tool, body, hint) => {
    const words = approvalToolWords(translatorFor(locale as Locale), what, tool, 'a.txt', '');
    if (body) expect(words.what).toBe(body);
    expect(words.sessionHint).toBe(hint);
    expect(`${words.what} ${words.sessionHint}`).not.toContain(tool);
  });
});

describe('a status line names a tool in words', () => {
  it('a failed call', () => {
    const t = translatorFor('en-US');
    expect(say(t, { key: 'diagnosis.toolFailed', params: { tool: 'mcp__everything__echo' }, error: { code: 'X', message: 'boom' } })).toMatch(/^echo \(everything\) failed: /);
  });
});

describe('an approval names the tool in words', () => {
  it.each([
    ['en-US', 'tool', 'mcp__everything__echo', 'Run echo (everything)?'],
    ['zh-CN', 'tool', 'mcp__everything__echo', '运行 everything 的 echo？'],
    ['en-US', 'service', 'memory_snapshot', 'Approve Check: Memory?'],
    ['en-US', 'write', 'write_file', 'Write a file?'],
    // A name the client has no words for stays, its control characters shown escaped.
    ['en-US', 'tool', 'made\u202eup', 'Run made\\u202eup?'],
  ] as const)('%s: %s %s', (locale, kind, tool, heading) => {
    expect(approvalHeading(translatorFor(locale), kind, tool)).toBe(heading);
  });
});

describe('a system probe is told in words', () => {
  const overview: ProbeView = {
    kind: 'overview',
    total: 3,
    answered: 2,
    coarse: true,
    areas: [
      { area: 'memory_snapshot', ok: true, errorCode: '' },
      { area: 'gpu_snapshot', ok: false, errorCode: 'AGGREGATE_TIMEOUT' },
      { area: 'made_up_snapshot', ok: false, errorCode: 'UPSTREAM_ERROR' },
    ],
  };
  it.each([
    [
      'en-US',
      overview,
      'Checked 3 areas of this computer: 2 answered. Only coarse classes and ranges were read; nothing that identifies the computer or you was sent.',
      [
        ['Memory', 'Answered'],
        ['Graphics', 'No answer in time'],
        ['made_up_snapshot', 'No answer'],
      ],
    ],
    ['zh-CN', { ...overview, coarse: false, areas: overview.areas.slice(0, 1) }, '已检查本机的 3 个方面：2 个有结果。', [['内存', '有结果']]],
    [
      'en-US',
      { kind: 'probe', area: 'storage_snapshot', readings: [['project.total_gib_bucket', '64-128']] },
      'Checked this computer: Storage. Only coarse classes and ranges were read; nothing that identifies the computer or you was sent.',
      [['project › total gib bucket', '64-128']],
    ],
  ] as Array<[Locale, ProbeView, string, Array<[string, string]>]>)('%s: %j', (locale, probe, sentence, rows) => {
    expect(probeWords(translatorFor(locale), probe)).toEqual({ sentence, rows });
  });

  it('takes the probe view of a finished call, and keeps it when a later event of the call has none', () => {
    const done = applyEvent(emptyView(), 'diag:tool', {
      call_id: 'p1',
      tool: 'computer_status_snapshot',
      phase: 'completed',
      probe: { kind: 'overview', total: 1, answered: 1, coarse: true, areas: [{ area: 'cpu_snapshot', ok: true, error_code: '' }] },
    });
    const again = applyEvent(done, 'diag:tool', { call_id: 'p1', tool: 'computer_status_snapshot', phase: 'completed' });
    const call = again.messages[0].blocks[0];
    expect(call.type === 'tool' && call.call.probe).toEqual({ kind: 'overview', total: 1, answered: 1, coarse: true, areas: [{ area: 'cpu_snapshot', ok: true, errorCode: '' }] });
  });
});

describe('a tool row names what it acts on, and a refusal says who refused', () => {
  const call = (tool: string, args: unknown, more: Partial<ToolCall> = {}): ToolCall => ({
    ...(storedToolCall(JSON.stringify({ tool, ok: true, args_json: typeof args === 'string' ? args : JSON.stringify(args) })) as ToolCall),
    ...more,
  });
  it.each([
    ['run_command', { name: 'rm', args: ['-rf', 'build dir'] }, 'rm -rf "build dir"'],
    ['run_command', { command: 'git', args: ['status'] }, 'git status'],
    ['terminal', { action: 'create', command: 'bash', args: ['-l'] }, 'bash'],
    ['terminal', { action: 'write', terminal_id: 't1', input: 'ls' }, ''],
    ['run_command', 'not json', ''],
    ['read_file', { path: 'a.txt' }, ''],
  ])('%s %j: "%s"', (tool, args, target) => {
    expect(callTarget(call(tool, args))).toBe(target);
  });

  it.each([
    ['denied', 'TOOL:USER_DENIED', 'TOOL:USER_DENIED'],
    ['danger', 'TOOL:USER_DENIED', ''],
    ['unattended', 'TOOL:USER_DENIED', ''],
    ['', 'FILE_NOT_FOUND', 'FILE_NOT_FOUND'],
  ])('a call refused as "%s" with %s shows the code "%s" under Details', (refused, errorCode, shown) => {
    expect(detailsCode(call('write_file', {}, { ok: false, refused, errorCode }))).toBe(shown);
  });

  it.each([
    ['en-US', 'Not run: this scheduled run had nobody to approve it; allow this tool in your rules to let scheduled runs use it.'],
    ['zh-CN', '未执行：这次定时运行无人批准；如要让定时运行使用此工具，请在你的规则中允许它。'],
  ] as const)('%s: a scheduled run with nobody to ask is not told as the user\'s denial', (locale, sentence) => {
    const refused = storedToolCall(
      JSON.stringify({
        tool: 'write_file',
        ok: false,
        error_code: 'TOOL:USER_DENIED',
        output_preview: "denied: this is an unattended scheduled run with nobody to approve it, and the user's rules require a person to approve this call",
      }),
    ) as ToolCall;
    expect(refusalSentence(translatorFor(locale as Locale), refused, locale)).toEqual({ sentence, reason: '' });
  });
});

describe('a command the safety check blocked', () => {
  const reason = '命令 "rm -rf /" 触发 1 个危险模式：递归删除文件系统根、用户主目录或系统目录 (rm -r)：系统或全部个人数据被删除';
  const blocked = storedToolCall(
    JSON.stringify({ tool: 'run_command', ok: false, error_code: 'TOOL:USER_DENIED', output_preview: `blocked by danger gate: ${reason}`, args_json: '{"name":"rm","args":["-rf","/"]}' }),
  ) as ToolCall;
  const english =
    'The command "rm -rf /" matched 1 dangerous pattern: Deletes the file system root, a home folder or a system folder recursively (rm -r): the system or all personal data is deleted';

  it('says why in the user’s language, names the command, and shows no denial nobody chose', () => {
    expect(refusalSentence(translatorFor('en-US'), blocked, 'en-US')).toEqual({ sentence: 'Not run: the safety check blocked it as dangerous.', reason: english });
    expect(refusalSentence(translatorFor('zh-CN'), blocked, 'zh-CN').reason).toBe(reason);
    expect(detailsOutput(blocked, 'en-US')).toBe(`blocked by danger gate: ${english}`);
    expect(detailsOutput(blocked, 'zh-CN')).toBe(`blocked by danger gate: ${reason}`);
    expect(detailsCode(blocked)).toBe('');
    expect(callTarget(blocked)).toBe('rm -rf /');
  });
});
