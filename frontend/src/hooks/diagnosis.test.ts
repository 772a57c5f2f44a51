import { describe, expect, it } from 'vitest';
import { fromHistory, snapshotDay, viewMode } from './diagnosis';
import type { HistoryMessage } from '../services/history';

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

  it('groups snapshots by the local day', () => {
    const now = new Date(2026, 4, 10, 9, 0);
    expect(snapshotDay(new Date(2026, 4, 10, 0, 1).getTime(), now)).toBe('today');
    expect(snapshotDay(new Date(2026, 4, 9, 23, 59).getTime(), now)).toBe('yesterday');
    expect(snapshotDay(new Date(2026, 4, 8, 23, 59).getTime(), now)).toBe('earlier');
  });
});
