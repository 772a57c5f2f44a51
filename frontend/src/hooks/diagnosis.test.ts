import { describe, expect, it } from 'vitest';
import { fromHistory, snapshotDay, viewMode } from './diagnosis';
import { storedRunInfo } from './session/attach';
import { endReasonKey } from './session/stream';
import { applyEvent, emptyView, storedFileChanges, storedToolCall } from './session/transcript';
import type { HistoryMessage, HistorySession } from '../services/history';

describe('opening the view', () => {
  it.each([
    [{ sessionId: 's', liveSessionId: 'l' }, 'saved'],
    [{ liveSessionId: 'l', newSessionToken: 't' }, 'attach'],
    [{ newSessionToken: 't', projectId: 'p' }, 'new'],
    [{}, 'active'],
  ])('%j -> %s', (params, mode) => {
    expect(viewMode(params)).toBe(mode);
  });

  it('turns a stored transcript into messages, folding tool-only entries into the turn before', () => {
    const m = (id: string, role: string, content: string, blocks: HistoryMessage['contentBlocks'] = []): HistoryMessage => ({
      id,
      role,
      content,
      contentBlocks: blocks,
      roundNo: 1,
      seq: 0,
      createdAt: 0,
    });
    const s = fromHistory([
      m('1', 'user', 'why?'),
      m('2', 'assistant', '', [
        { kind: 'reasoning', text: 'hmm', blockId: 'r' },
        { kind: 'content', text: 'because', blockId: 'c' },
      ]),
      m('3', 'tool', 'tool output'),
      m('4', 'system', 'note'),
      m('5', 'assistant', 'plain answer'),
    ]);
    expect(s.messages.map((x) => x.kind)).toEqual(['user', 'assistant', 'system', 'assistant']);
    expect(s.messages[1].blocks.map((b) => (b.type === 'tool' || b.type === 'status' ? b.type : `${b.type}:${b.text}`))).toEqual([
      'reasoning:hmm',
      'content:because',
      'content:tool output',
    ]);
    expect(s.messages[3].blocks).toEqual([{ type: 'content', blockId: '5', text: 'plain answer' }]);
    expect(s.openTurn).toBeNull();
  });

  // The entry the transcript keeps for each tool result.
  const entry = (tool: string, ok: boolean, output: string, errorCode = '', args: Record<string, unknown> = {}) =>
    JSON.stringify({
      args_json: JSON.stringify(args),
      call_id: `call-${tool}`,
      error_code: errorCode,
      mutating: true,
      ok,
      output_preview: output,
      target_path: typeof args.path === 'string' ? args.path : '',
      tool,
      truncated: false,
    });

  it.each([
    ['a call that ran', entry('read_file', true, 'line', '', { path: 'a.txt' }), { ok: true, path: 'a.txt', refused: '', reason: '' }],
    ['a failed call', entry('read_file', false, 'no such file', 'FILE_NOT_FOUND', { path: 'b.txt' }), { ok: false, path: 'b.txt', refused: '', errorCode: 'FILE_NOT_FOUND' }],
    ['the safety check', entry('run_command', false, 'blocked by danger gate: Deleting the root / 删除根目录', 'TOOL:USER_DENIED'), { refused: 'danger', reason: 'Deleting the root / 删除根目录' }],
    ['the blacklist', entry('run_command', false, '命令被策略拒绝：Deleting system backups / 删除系统备份', 'TOOL:USER_DENIED'), { refused: 'policy', reason: 'Deleting system backups / 删除系统备份' }],
    ['a permission rule', entry('write_file', false, '拒绝：命中权限规则 "no \\"tmp\\""', 'TOOL:USER_DENIED'), { refused: 'rule', reason: 'no "tmp"' }],
    ['the user', entry('write_file', false, 'user denied the operation', 'TOOL:USER_DENIED', { path: 'x.txt' }), { refused: 'denied', reason: '', path: 'x.txt' }],
    ['the user, with words', entry('write_file', false, 'not on a Friday', 'TOOL:USER_DENIED'), { refused: 'denied', reason: 'not on a Friday' }],
    ['no answer in time', entry('run_command', false, 'authorization timed out', 'TOOL:USER_DENIED'), { refused: 'timeout' }],
    [
      'a scheduled run with nobody to ask',
      entry('write_file', false, 'denied: this is an unattended scheduled run with nobody to approve it, and the user\'s rules require a person to approve this call', 'TOOL:USER_DENIED'),
      { refused: 'unattended' },
    ],
    ['a tool this client lacks', entry('browser', false, 'unsupported', 'TOOL_UNSUPPORTED'), { refused: 'unsupported' }],
  ])('a stored result read back: %s', (_, stored, expected) => {
    expect(storedToolCall(stored)).toMatchObject({ phase: 'completed', ...expected });
  });

  it('shows stored tool results as the cards of their turn, and the run in the panel', () => {
    const m = (id: string, role: string, content: string, blocks: HistoryMessage['contentBlocks'] = []): HistoryMessage => ({
      id, role, content, contentBlocks: blocks, roundNo: 1, seq: 0, createdAt: 0,
    });
    const s = fromHistory([
      m('1', 'user', 'clean up'),
      m('2', 'system', '[run_command FAILED]', [{ kind: 'tool', text: entry('run_command', false, 'user denied the operation', 'TOOL:USER_DENIED', { name: 'rm' }), blockId: '' }]),
      m('3', 'assistant', 'I will write it instead.'),
      m('4', 'system', '[write_file OK]', [{ kind: 'tool', text: entry('write_file', true, 'written', '', { path: 'x.txt' }), blockId: '' }]),
      m('5', 'system', '[odd FAILED]', [{ kind: 'tool', text: 'not json', blockId: '' }]),
    ]);
    const shown = s.messages.map((x) => [x.kind, x.blocks.map((b) => (b.type === 'tool' ? `${b.call.tool}:${b.call.refused || b.call.ok}` : b.type)), x.text]);
    expect(shown).toEqual([
      ['user', [], 'clean up'],
      ['assistant', ['run_command:denied'], ''],
      ['assistant', ['content', 'write_file:true'], ''],
      ['system', [], '[odd FAILED]'],
    ]);
    expect(new Set(s.messages.map((x) => x.id)).size).toBe(s.messages.length);
    const session = { createdAt: 1000, updatedAt: 3000, endedAt: 0 } as HistorySession;
    expect(storedRunInfo(session, 'canceled', s)).toEqual({ startedAt: 1000, endedAt: 3000, endReason: 'canceled', toolCalls: 2, failedToolCalls: 1, lastTool: 'write_file' });
    expect(storedRunInfo({ ...session, endedAt: 2000 }, 'interrupted', s)).toMatchObject({ endedAt: 2000, endReason: 'interrupted' });
  });

  it.each([
    ['REASON_NORMAL', 'REASON_NORMAL'],
    ['error', 'REASON_ERROR'],
    ['completed', 'REASON_NORMAL'],
    ['cancelled', 'REASON_CANCELLED'],
    ['insufficient_credits', 'REASON_INSUFFICIENT_CREDIT'],
    ['reason_max_turns', 'REASON_MAX_TURNS'],
    ['interrupted', 'interrupted'],
    ['9', null],
  ])('the end reason %s is told as %s', (reason, key) => {
    expect(endReasonKey(reason)).toBe(key);
  });

  it('groups snapshots by the local day', () => {
    const now = new Date(2026, 4, 10, 9, 0);
    expect(snapshotDay(new Date(2026, 4, 10, 0, 1).getTime(), now)).toBe('today');
    expect(snapshotDay(new Date(2026, 4, 9, 23, 59).getTime(), now)).toBe('yesterday');
    expect(snapshotDay(new Date(2026, 4, 8, 23, 59).getTime(), now)).toBe('earlier');
  });
});

describe('a saved session reopens its file changes as they stand', () => {
  it('a reverted change is reverted, the later change of its file stale, the others active', () => {
    const record = (id: string, createdAt: number, entries: Array<[string, boolean]>) => ({
      id, callId: `c-${id}`, tool: 'write_file', createdAt, source: 'tool', partial: false,
      entries: entries.map(([path, reverted]) => ({ path, existed: true, reverted })),
    });
    const shown = storedFileChanges([
      record('s1', 1, [['a.txt', false]]),
      record('s2', 2, [['a.txt', true], ['b.txt', false]]),
      record('s3', 3, [['a.txt', false]]),
    ]).map((f) => `${f.snapshotId}:${f.path}:${f.status}`);
    expect(shown).toEqual(['s1:a.txt:active', 's2:a.txt:reverted', 's2:b.txt:active', 's3:a.txt:stale']);
  });
});

describe('a session’s tool counts', () => {
  it('are the same live and reopened, a refused call counted as a call and as failed', () => {
    const live = [
      { call_id: 'a', phase: 'started', tool: 'read_file' },
      { call_id: 'a', phase: 'completed', tool: 'read_file', ok: true, output_preview: 'x' },
      { call_id: 'b', phase: 'started', tool: 'read_file' },
      { call_id: 'b', phase: 'completed', tool: 'read_file', ok: false, error_code: 'FILE_NOT_FOUND' },
      // Refused before it started, and told again.
      { call_id: 'c', phase: 'completed', tool: 'run_command', ok: false, error_code: 'TOOL:USER_DENIED', refused: 'danger' },
      { call_id: 'c', phase: 'completed', tool: 'run_command', ok: false, error_code: 'TOOL:USER_DENIED', refused: 'danger' },
    ].reduce((s, p, i) => applyEvent(s, 'diag:tool', p, i), emptyView());
    expect(live.info).toMatchObject({ toolCalls: 3, failedToolCalls: 2 });
    const m = (id: string, text: string): HistoryMessage => ({ id, role: 'system', content: '', contentBlocks: [{ kind: 'tool', text, blockId: '' }], roundNo: 1, seq: 0, createdAt: 0 });
    const reopened = fromHistory([
      m('1', JSON.stringify({ tool: 'read_file', ok: true, call_id: 'a' })),
      m('2', JSON.stringify({ tool: 'read_file', ok: false, error_code: 'FILE_NOT_FOUND', call_id: 'b' })),
      m('3', JSON.stringify({ tool: 'run_command', ok: false, error_code: 'TOOL:USER_DENIED', output_preview: 'blocked by danger gate: x', call_id: 'c' })),
    ]);
    const session = { createdAt: 1, updatedAt: 2, endedAt: 2 } as HistorySession;
    expect(storedRunInfo(session, 'completed', reopened)).toMatchObject({ toolCalls: 3, failedToolCalls: 2 });
  });
});
