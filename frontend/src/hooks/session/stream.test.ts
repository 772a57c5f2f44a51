import { describe, expect, it, vi } from 'vitest';
import {
  CONNECTED,
  DEDUP_WINDOW,
  Deduper,
  FrameBatch,
  TextResequencer,
  endStatus,
  eventKey,
  eventVerdict,
  foldConnection,
  heldForSession,
  normalizeQuestions,
  questionAnswer,
  initialDrafts,
  statusFromPayload,
  toTextPiece,
  clipboardName,
  slashCommands,
  matchingCommands,
  type Belonging,
} from './stream';

const piece = (seq: number | null, content = `t${seq}`) => toTextPiece({ content, seq: seq ?? undefined, block_id: 'b' });
const contents = (ps: { content: string }[]) => ps.map((p) => p.content);

describe('text re-sequencer', () => {
  it('puts 3, 1, 2 in order and drops repeats and late numbers', () => {
    const r = new TextResequencer();
    const shown = [...r.push(piece(3), 0), ...r.push(piece(1), 1), ...r.push(piece(1, 'again'), 2), ...r.push(piece(2), 3)];
    expect(contents(shown)).toEqual(['t1', 't2', 't3']);
    expect(r.push(piece(2, 'late'), 4)).toEqual([]);
    expect(r.deadline()).toBeNull();
  });

  it('skips a gap after 60 ms, and a late text for the gap is dropped', () => {
    const r = new TextResequencer();
    expect(contents(r.push(piece(1), 0))).toEqual(['t1']);
    expect(r.push(piece(3), 100)).toEqual([]);
    expect(r.tick(159)).toEqual([]);
    expect(contents(r.tick(160))).toEqual(['t3']);
    expect(r.push(piece(2), 170)).toEqual([]);
    expect(contents(r.push(piece(4), 171))).toEqual(['t4']);
  });

  it('skips at once when 64 texts wait', () => {
    const r = new TextResequencer();
    const out = [];
    for (let s = 2; s <= 65; s++) out.push(...r.push(piece(s), 0));
    expect(out).toHaveLength(64);
    expect(out[0].seq).toBe(2);
  });

  it('applies texts without a number at once and flushes the waiting ones in order at the end', () => {
    const r = new TextResequencer(10);
    expect(r.push(piece(12), 0)).toEqual([]);
    expect(r.push(piece(11 + 3), 0)).toEqual([]);
    expect(contents(r.push(piece(null, 'plain'), 0))).toEqual(['plain']);
    expect(contents(r.flush())).toEqual(['t12', 't14']);
    expect(contents(r.push(piece(15), 0))).toEqual(['t15']);
  });
});

describe('de-duplication', () => {
  it.each([
    ['run, sequence and event id', { run_id: 'r', sequence: 4, event_id: 'e' }, 'run:r:4:e'],
    ['run and event id', { run_id: 'r', event_id: 'e' }, 'run:r:*:e'],
    ['event id only', { client_session_id: 'c', event_id: 'e' }, 'legacy:c:e'],
  ])('key from %s', (_, payload, key) => {
    expect(eventKey('diag:text', payload)).toBe(key);
  });

  it('keys a payload without ids by its content, whatever the order of its fields', () => {
    expect(eventKey('diag:tool', { a: 1, b: { c: 2, d: 3 } })).toBe(eventKey('diag:tool', { b: { d: 3, c: 2 }, a: 1 }));
    expect(eventKey('diag:tool', { a: 1 })).not.toBe(eventKey('diag:status', { a: 1 }));
  });

  it('remembers the last 500 keys only', () => {
    const d = new Deduper();
    expect(d.admit('k0')).toBe(true);
    expect(d.admit('k0')).toBe(false);
    for (let i = 1; i < DEDUP_WINDOW; i++) d.admit(`k${i}`);
    expect(d.admit('k0')).toBe(false);
    d.admit('new');
    expect(d.admit('k0')).toBe(true);
  });
});

describe('which events belong to the session', () => {
  const b = (mode: Belonging['mode'], clientSessionId = 'c1', pending = false): Belonging => ({ mode, clientSessionId, pending });
  it.each([
    ['held while a start is pending', b('new', '', true), { client_session_id: 'c1' }, 'hold'],
    ['own session', b('attach'), { client_session_id: 'c1' }, 'accept'],
    ['another session', b('active'), { client_session_id: 'c2' }, 'ignore'],
    ['no id, attached to one session', b('attach'), {}, 'ignore'],
    ['no id, new session', b('new'), {}, 'ignore'],
    ['no id, new session not started', b('new', ''), { client_session_id: 'c9' }, 'ignore'],
    ['no id, active session', b('active'), {}, 'accept'],
    ['no id, saved session', b('saved', ''), {}, 'accept'],
  ] as const)('%s', (_, belonging, payload, want) => {
    expect(eventVerdict(belonging, payload)).toBe(want);
  });

  it('replays only the held events of the resulting session', () => {
    const held = [{ payload: { client_session_id: 'a' } }, { payload: { client_session_id: 'b' } }, { payload: {} }];
    expect(heldForSession(held, 'a')).toEqual([held[0], held[2]]);
  });
});

describe('status folds', () => {
  it.each([
    [{ phase: 'billing_reserved' }, 'connecting'],
    [{ phase: 'llm_requesting' }, 'requesting'],
    [{ phase: 'first_token' }, 'streaming'],
    [{ phase: 'tool_wait' }, 'tool_wait'],
    [{ phase: 'billing_voided' }, 'settling'],
    [{ phase: 'something_else' }, null],
    [{ status: 'cancelled', phase: 'first_token' }, 'canceled'],
    [{ status: 'running' }, 'streaming'],
    [{ reason: 'REASON_INSUFFICIENT_CREDIT', status: 'streaming' }, 'insufficient_credit'],
  ])('%j -> %s', (payload, want) => {
    expect(statusFromPayload(payload)).toBe(want);
  });

  it.each([
    ['REASON_NORMAL', 'completed'],
    ['REASON_CANCELLED', 'canceled'],
    ['REASON_ERROR', 'error'],
    ['REASON_MAX_TURNS', 'interrupted'],
    ['insufficient_credits', 'insufficient_credit'],
    ['whatever', 'interrupted'],
  ])('end reason %s -> %s', (reason, want) => {
    expect(endStatus(reason)).toBe(want);
  });

  it('maps connection words and stays terminal', () => {
    const r = foldConnection(CONNECTED, { state: 'reconnect_retry', attempt: 2, backoff_ms: 500 }, 1000);
    expect(r).toMatchObject({ kind: 'reconnecting', attempt: 2, nextRetryAt: 1500 });
    expect(foldConnection(r, { status: 'missing_token' }, 0).kind).toBe('offline');
    const ended = foldConnection(r, { state: 'closed', reason: 'completed' }, 0);
    expect(foldConnection(ended, { state: 'connected' }, 0).kind).toBe('terminal');
    expect(foldConnection(CONNECTED, { state: 'nonsense' }, 0)).toBe(CONNECTED);
  });
});

describe('structured questions', () => {
  it('normalises names, defaults and the single choice', () => {
    const [q1, q2] = normalizeQuestions(
      JSON.stringify([
        { question: 'Which?', options: [{ label: 'A', default: true }, { label: 'B', selected: true }, {}] },
        { key: 'k', allow_multiple: true, options: [{ value: 'x', label: 'X', selected: true }, { label: 'Y', defaultSelected: true }] },
      ]),
    );
    expect(q1).toMatchObject({ id: 'Which?', multiSelect: false });
    expect(q1.options.map((o) => [o.value, o.label, o.selected])).toEqual([
      ['A', 'A', true],
      ['B', 'B', false],
      ['Option 3', 'Option 3', false],
    ]);
    expect(q2).toMatchObject({ id: 'k', multiSelect: true });
    expect(q2.options.filter((o) => o.selected).map((o) => o.value)).toEqual(['x', 'Y']);
    expect(normalizeQuestions('not json')).toEqual([]);
    expect(normalizeQuestions([{}])[0].id).toBe('question-1');
  });

  it('answers with the selection, a list for multiple choice, and the annotations', () => {
    const qs = normalizeQuestions([
      { question: 'One', header: 'H', options: [{ label: 'A', preview: 'pa', default: true }] },
      { question: 'Many', multi_select: true, options: [{ label: 'X' }, { label: 'Y' }] },
    ]);
    const drafts = initialDrafts(qs);
    drafts[qs[1].id] = { selected: ['X', 'Y'], other: ' more ', notes: 'n' };
    expect(JSON.parse(questionAnswer('call-7', qs, drafts))).toEqual({
      call_id: 'call-7',
      answers: [
        { question: 'One', header: 'H', selected: 'A', other: '', notes: '', preview: 'pa' },
        { question: 'Many', header: '', selected: ['X', 'Y'], other: 'more', notes: 'n', preview: '' },
      ],
      annotations: { One: { notes: '', preview: 'pa' }, Many: { notes: 'n', preview: '' } },
    });
  });
});

describe('pasted files and commands', () => {
  it.each([
    ['shot.png', 'image/png', 'shot.png'],
    ['', 'image/jpeg', 'clipboard-image.jpg'],
    ['  ', 'text/plain', 'clipboard-text.txt'],
    ['', 'application/zip', 'clipboard-attachment.bin'],
  ])('name %j of %s -> %s', (name, type, want) => {
    expect(clipboardName(name, type)).toBe(want);
  });

  it('offers built-in, enabled skill and user commands that start with the typed text', () => {
    const all = slashCommands(
      [
        { enabled: true, description: 'd', commands: ['review', '/rollout'] },
        { enabled: false, description: '', commands: ['hidden'] },
      ],
      [{ name: 'release', description: '', prompt: 'Prepare the release' }],
    );
    expect(matchingCommands(all, '/r').map((c) => `${c.group}:${c.name}`)).toEqual([
      'builtin:/rollback',
      'skill:/review',
      'skill:/rollout',
      'user:/release',
    ]);
    expect(matchingCommands(all, '/r x')).toEqual([]);
    expect(matchingCommands(all, '/hid')).toEqual([]);
  });
});

describe('frame batch', () => {
  it('folds queued updates once, in order, and before a direct one; drops them when disposed', () => {
    vi.useFakeTimers();
    try {
      let state = '';
      let renders = 0;
      let deferred = 0;
      const batch = new FrameBatch<string>(
        (f) => {
          state = f(state);
          renders++;
        },
        (apply) => {
          deferred++;
          apply();
        },
        100,
      );
      batch.later((s) => s + 'a');
      batch.later((s) => s + 'b');
      expect(state).toBe('');
      batch.now((s) => s + 'c');
      expect([state, renders]).toEqual(['abc', 2]);
      batch.later((s) => s + 'd');
      batch.later((s) => s + 'e');
      vi.advanceTimersByTime(100);
      expect([state, renders, deferred]).toEqual(['abcde', 3, 1]);
      batch.now('fresh');
      batch.later((s) => s + '!');
      batch.dispose();
      vi.advanceTimersByTime(500);
      expect([state, renders]).toEqual(['fresh', 4]);
    } finally {
      vi.useRealTimers();
    }
  });
});
