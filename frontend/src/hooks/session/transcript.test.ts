import { describe, expect, it } from 'vitest';
import { toTextPiece } from './stream';
import {
  addUser,
  applyEvent,
  applyText,
  authzRemove,
  authzUpdate,
  emptyView,
  markReverted,
  presentedAuthz,
  questionState,
  runStarted,
  shownStatus,
  steerSettled,
  steered,
  stopped,
  type ViewState,
} from './transcript';

type Ev = [string, Record<string, unknown>];
const fold = (events: Ev[], from: ViewState = emptyView()) =>
  events.reduce((s, [name, p], i) => (name === 'diag:text' ? applyText(s, toTextPiece(p)) : applyEvent(s, name, p, i)), from);

describe('events folded into the transcript', () => {
  it('builds one assistant turn from texts, reasoning and tool calls, and closes it at the end', () => {
    let s = addUser({ ...emptyView(), status: 'connecting' }, 'why is it slow?');
    s = fold(
      [
        ['diag:request', { provider_name: 'p1', model_name: 'm1' }],
        ['diag:text', { content: 'Let me ', block_id: 'b1' }],
        ['diag:text', { content: 'look.', block_id: 'b1' }],
        ['diag:text', { content: 'thinking', kind: 'reasoning', block_id: 'r1' }],
        ['diag:tool', { call_id: 'c1', phase: 'started', tool: 'read_file', args_json: '{"path":"a"}' }],
        ['diag:tool', { call_id: 'c1', phase: 'completed', tool: 'read_file', ok: false, error_code: 'NOT_FOUND' }],
        ['diag:text', { content: 'Done.', block_id: 'b2' }],
        ['diag:end', { reason: 'REASON_NORMAL', server_session_id: 'srv-1' }],
        ['diag:text', { content: 'after', block_id: 'b3' }],
      ],
      s,
    );
    expect(s.messages.map((m) => m.kind)).toEqual(['user', 'assistant', 'assistant']);
    expect(s.messages[0].id).toBe('msg-1');
    const blocks = s.messages[1].blocks;
    expect(blocks.map((b) => (b.type === 'tool' ? `tool:${b.call.callId}:${b.call.phase}:${b.call.ok}` : `${b.type}`))).toEqual([
      'content',
      'reasoning',
      'tool:c1:completed:false',
      'content',
    ]);
    expect(blocks[0]).toMatchObject({ text: 'Let me look.' });
    expect(blocks[2]).toMatchObject({ call: { args: '{"path":"a"}', errorCode: 'NOT_FOUND' } });
    expect(s.info).toMatchObject({ providerName: 'p1', modelName: 'm1', toolCalls: 1, failedToolCalls: 1 });
    expect(s).toMatchObject({ status: 'completed', serverSessionId: 'srv-1', turnLimit: false });
  });

  it('what a failed call said stands until a later call went well', () => {
    const failed = fold([
      ['diag:tool', { call_id: 't1', tool: 'terminal', phase: 'completed', ok: false, error_code: 'UPSTREAM_ERROR', output_preview: 'no such program' }],
    ]);
    expect(failed.requestStatus).toMatchObject({ key: 'diagnosis.toolFailed' });
    const later = fold([['diag:tool', { call_id: 't2', tool: 'terminal', phase: 'completed', ok: true }]], failed);
    expect(later.requestStatus).toBeNull();
    // Words of the service's own stay.
    const said = { ...failed, requestStatus: { text: 'queued: 2 ahead' } };
    expect(fold([['diag:tool', { call_id: 't2', tool: 'terminal', phase: 'completed', ok: true }]], said).requestStatus).toEqual({ text: 'queued: 2 ahead' });
  });

  it('keeps the card of each session apart when a later session of the view reuses a call id', () => {
    const call = (session: string, phase: string, extra: Record<string, unknown> = {}): Ev => [
      'diag:tool',
      { client_session_id: session, call_id: 'call-1', tool: 'read_file', phase, ...extra },
    ];
    let s = fold([call('first', 'started', { path: 'a.txt' }), call('first', 'completed', { ok: true }), ['diag:end', { reason: 'REASON_NORMAL' }]]);
    s = runStarted(s, 'and now?', 'standard', 2);
    s = fold([call('second', 'started', { path: 'b.txt' }), call('second', 'completed', { ok: false, error_code: 'FILE_NOT_FOUND' })], s);
    const calls = s.messages.flatMap((m) => m.blocks).flatMap((b) => (b.type === 'tool' ? [b.call] : []));
    expect(calls.map((c) => [c.session, c.path, c.ok])).toEqual([
      ['first', 'a.txt', true],
      ['second', 'b.txt', false],
    ]);
  });

  it.each([
    [{ reason: 'REASON_MAX_TURNS' }, 'interrupted', true],
    [{ reason: 'REASON_CANCELLED' }, 'canceled', false],
    [{ status: 'insufficient_credits', reason: 'REASON_ERROR' }, 'insufficient_credit', false],
  ])('end %j -> %s', (payload, status, turnLimit) => {
    expect(applyEvent(emptyView(), 'diag:end', payload)).toMatchObject({ status, turnLimit });
  });

  it('turns system texts, parallel batches, traces and forks into their own lines', () => {
    const s = fold([
      ['diag:text', { content: 'note', kind: 'system' }],
      ['diag:tool', { parallel: true, count: 3 }],
      ['diag:status', { phase: 'context_auto_compact' }],
      ['diag:fork', { new_session_id: 'srv-9' }],
    ]);
    expect(s.messages[0]).toMatchObject({ kind: 'system', text: 'note' });
    expect(s.messages[1].blocks.map((b) => (b.type === 'status' ? b.said : null))).toEqual([
      { key: 'diagnosis.parallel', params: { count: 3 } },
      { key: 'diagnosis.trace.context_auto_compact' },
    ]);
    expect(s.messages[2].said).toEqual({ key: 'diagnosis.forked', params: { id: 'srv-9' } });
    expect(s).toMatchObject({ compacting: true, serverSessionId: 'srv-9' });
    expect(s.info.toolCalls).toBe(3);
  });

  it.each([
    [{ passed: true, findings: [{ file: 'a.c', severity: 'LOW', finding: 'nit' }] }, 'passed', '[low] a.c: nit'],
    [{ verdict: 'Approved', findings: [{ path: 'b', severity: 'high', message: 'bug' }] }, 'failed', '[high] b: bug'],
    [{ verdict: 'rejected' }, 'failed', ''],
  ])('a review report %j reads %s', (p, verdict, findings) => {
    expect(applyEvent(emptyView(), 'diag:review', p).messages[0].said).toEqual({ key: `diagnosis.review.${verdict}`, params: { findings } });
  });

  it('puts a completed translation on its reasoning block', () => {
    const s = fold([
      ['diag:text', { content: 'think', kind: 'reasoning', block_id: 'r1' }],
      ['diag:reasoning_translation', { block_id: 'r1', status: 'started' }],
      ['diag:reasoning_translation', { block_id: 'r1', status: 'completed', translated_text: '思考' }],
    ]);
    expect(s.messages[0].blocks[0]).toMatchObject({ type: 'reasoning', text: 'think', translation: '思考' });
  });

  it('takes a final subagent state once', () => {
    const s = fold([
      ['diag:subagent', { id: 'a', status: 'running' }],
      ['diag:subagent', { id: 'a', status: 'completed', summary: 'x'.repeat(600) }],
      ['diag:subagent', { id: 'a', status: 'failed' }],
    ]);
    expect(s.messages).toHaveLength(1);
    expect(s.messages[0].text).toBe(`[Subagent] subagent completed: ${'x'.repeat(500)}`);
  });
});

describe('authorizations', () => {
  it('merges by interaction id, presents the oldest and removes the one cancelled by its call id', () => {
    let s = fold([
      ['diag:authz', { call_id: 'c1', tool: 'write_file', summary: 'write a' }],
      ['diag:authz', { call_id: 'c2', interaction_id: 'i2', tool: 'run_command' }],
      ['diag:authz', { call_id: 'c2', interaction_id: 'i2', tool: 'run_command', summary: 'run ls' }],
    ]);
    expect(s.authz.map((a) => [a.key, a.summary])).toEqual([
      ['c1', 'write a'],
      ['i2', 'run ls'],
    ]);
    expect(presentedAuthz(s)?.callId).toBe('c1');
    s = applyEvent(s, 'diag:authz_cancel', { call_id: 'c2' });
    expect(s.authz.map((a) => a.key)).toEqual(['c1']);
  });

  it('marks a queued answer, and one whose offline wait expired, on the matching request', () => {
    let s = fold([['diag:authz', { call_id: 'c1' }]]);
    s = authzUpdate(s, 'c1', { submitting: true });
    s = applyEvent(s, 'diag:connection', { state: 'failed_closed', type: 'authz_response', call_id: 'c1' });
    expect(s.authz[0]).toMatchObject({ queued: true, submitting: false, error: { key: 'diagnosis.authz.expired' } });
    s = applyEvent(s, 'diag:connection', { state: 'queued', type: 'steer' });
    expect(s.requestStatus).toEqual({ key: 'diagnosis.offlineQueued' });
    expect(s.connection.kind).toBe('connected');
  });
});

describe('questions', () => {
  it('shows a question as pending, then answered or skipped by its call id', () => {
    let s = fold([
      ['diag:ask', { call_id: 'q1', questions: [{ question: 'Which?', options: ['a', 'b'] }] }],
      ['diag:ask', { call_id: 'q2', questions: JSON.stringify([{ question: 'Sure?' }]) }],
      ['diag:ask', { call_id: 'q3', questions: [] }],
    ]);
    expect(s.questions.map((q) => [q.callId, q.state])).toEqual([
      ['q1', 'pending'],
      ['q2', 'pending'],
    ]);
    expect(s.requestStatus).toEqual({ key: 'diagnosis.waitingUser' });
    s = questionState(s, 'q1', 'answered');
    s = applyEvent(s, 'diag:ask_cancel', { call_id: 'q2' });
    expect(s.questions.map((q) => q.state)).toEqual(['answered', 'skipped']);
  });
});

describe('file changes', () => {
  const snap = (id: string, call: string, path: string, existed: boolean, tool = 'write_file') => [
    'diag:snapshot',
    { id, call_id: call, tool, entries: [{ path, existed }] },
  ] as Ev;

  it('activates the records of a successful call, drops those of a failed one, and takes a snapshot once', () => {
    const s = fold([
      snap('s1', 'c1', 'a.txt', false),
      snap('s1', 'c1', 'a.txt', false),
      snap('s2', 'c2', 'b.txt', true),
      snap('s3', 'c3', 'c.txt', true, 'delete_file'),
      ['diag:snapshot', { id: 's4', restored: true, entries: [{ path: 'd' }] }],
      ['diag:tool', { call_id: 'c1', phase: 'completed', ok: true }],
      ['diag:tool', { call_id: 'c2', phase: 'completed', ok: false }],
    ]);
    expect(s.fileChanges.map((f) => [f.path, f.kind, f.status])).toEqual([
      ['a.txt', 'created', 'active'],
      ['c.txt', 'deleted', 'pending'],
    ]);
    expect(applyEvent(s, 'diag:end', { reason: 'REASON_NORMAL' }).fileChanges.map((f) => f.path)).toEqual(['a.txt']);
  });

  it('a revert makes later live records of the same path stale', () => {
    let s = fold([
      snap('s1', 'c1', 'a', true),
      snap('s2', 'c2', 'b', true),
      snap('s3', 'c3', 'a', true),
      ['diag:tool', { call_id: 'c1', phase: 'completed', ok: true }],
      ['diag:tool', { call_id: 'c2', phase: 'completed', ok: true }],
      ['diag:tool', { call_id: 'c3', phase: 'completed', ok: true }],
    ]);
    s = markReverted(s, s.fileChanges[0]);
    expect(s.fileChanges.map((f) => f.status)).toEqual(['reverted', 'active', 'stale']);
  });
});

describe('the user acting on a run', () => {
  const streaming = () =>
    fold([['diag:text', { content: 'working', block_id: 'b' }]], runStarted(emptyView(), 'check the disk', 'reasoning', 5));

  it('a new run closes the old turn, clears the end state and shows the request', () => {
    const before = { ...fold([['diag:end', { reason: 'REASON_MAX_TURNS' }]]), error: { code: 'X', message: '', retryable: true } };
    const s = runStarted(before, 'go on', 'standard', 42);
    expect(s).toMatchObject({ status: 'connecting', turnLimit: false, error: null, openTurn: null });
    expect(s.info).toMatchObject({ startedAt: 42, endedAt: 0, modelFamily: 'standard' });
    expect(s.messages.at(-1)).toMatchObject({ kind: 'user', text: 'go on' });
  });

  it.each([
    ['back', true],
    ['front', false],
  ] as const)('an instruction for %s is shown, queued: %s, and later text opens a new turn', (position, queued) => {
    let s = steered(streaming(), 'also check logs', position);
    expect(s.messages.at(-1)).toMatchObject({ kind: 'user', text: 'also check logs', queued });
    expect(s.status).toBe('streaming');
    s = applyText(s, toTextPiece({ content: 'more', block_id: 'b' }));
    expect(s.messages.filter((m) => m.kind === 'assistant').map((m) => m.blocks.length)).toEqual([1, 1]);
  });

  it('stopping closes the turn as canceled with its line, and later texts start a new turn', () => {
    let s = stopped(streaming());
    expect(s).toMatchObject({ status: 'canceled', openTurn: null });
    expect(s.messages.at(-1)?.said).toEqual({ key: 'diagnosis.stopped' });
    s = applyText(s, toTextPiece({ content: 'late', block_id: 'b' }));
    expect(s.messages.at(-1)?.kind).toBe('assistant');
  });

  it('an answered authorization leaves by its key; a failed one keeps its error for a second try', () => {
    let s = fold([
      ['diag:authz', { call_id: 'c1' }],
      ['diag:authz', { call_id: 'c2' }],
    ]);
    s = authzUpdate(s, 'c1', { submitting: false, error: { key: 'diagnosis.authz.failed', params: { action: 'x' } } });
    expect(presentedAuthz(s)).toMatchObject({ callId: 'c1', submitting: false, error: { key: 'diagnosis.authz.failed' } });
    s = authzRemove(s, 'c1');
    expect(presentedAuthz(s)?.callId).toBe('c2');
  });
});

describe('a run that fails before it started', () => {
  const started = (resume = false) => runStarted(emptyView(), 'why?', 'standard', 1, resume);

  it.each([
    [false, 'DIAGNOSIS_START_FAILED'],
    [true, 'DIAGNOSIS_RESUME_FAILED'],
  ])('a refused start (resume: %s) shows the start-failed card and the error status; a retry shows the request once', (resume, code) => {
    const s = fold(
      [
        ['diag:connection', { state: 'reconnecting' }],
        ['diag:error', { code: 'HANDSHAKE_FAILED', message: 'handshake rpc: unavailable', class: 'Fatal' }],
        ['diag:status', { status: 'error' }],
      ],
      started(resume),
    );
    expect(s.status).toBe('error');
    expect(s.error).toEqual({ code, message: 'handshake rpc: unavailable', retryable: true, cause: 'HANDSHAKE_FAILED' });
    expect(s.starting).toBeNull();
    // The card says it: no line of its own beside it, although the final status followed.
    expect(s.messages.map((m) => m.kind)).toEqual(['user']);

    // Retried, the request is shown once, and a second refusal leaves it once still.
    const again = runStarted(s, 'why?', 'standard', 2, resume, true);
    expect(again.messages.map((m) => [m.kind, m.text])).toEqual([['user', 'why?']]);
    expect(again.error).toBeNull();
    const refusedTwice = runStarted(fold([['diag:error', { code: 'HANDSHAKE_FAILED', message: 'no' }]], again), 'why?', 'standard', 3, resume, true);
    expect(refusedTwice.messages.map((m) => m.kind)).toEqual(['user']);
    // A new request of the user's own leaves the refused one where it was.
    expect(runStarted(s, 'other', 'standard', 2, resume).messages.map((m) => m.text)).toEqual(['why?', 'other']);
  });

  it('the first error of a run stays its cause when the stream breaks off after it', () => {
    const s = fold(
      [
        ['diag:status', { phase: 'session_started' }],
        ['diag:error', { code: 'BILLING:INSUFFICIENT_CREDIT', message: 'insufficient credit: balance 0' }],
        ['diag:error', { code: 'AGENT:STREAM_BROKEN', message: 'stream closed' }],
        ['diag:end', { reason: 'REASON_ERROR' }],
      ],
      started(),
    );
    expect(s.error).toMatchObject({ code: 'BILLING:INSUFFICIENT_CREDIT', message: 'insufficient credit: balance 0' });
    expect(s.requestStatus).toMatchObject({ error: { code: 'BILLING:INSUFFICIENT_CREDIT' } });
    // The next run starts without it.
    expect(runStarted(s, 'again', 'standard', 2).error).toBeNull();
  });

  it('an end status with no error before it is a failed start too', () => {
    const s = fold([['diag:status', { status: 'error' }]], started());
    expect(s).toMatchObject({ status: 'error', error: { code: 'DIAGNOSIS_START_FAILED', retryable: true } });
  });

  it.each([
    ['a text', ['diag:text', { content: 'hi', block_id: 'b' }]],
    ['a phase of the service', ['diag:status', { phase: 'session_started' }]],
    ['the context use', ['diag:context', { used_tokens: 1, max_tokens: 2 }]],
  ] as Array<[string, Ev]>)('once the service sent %s, an error is the run\'s own', (_, first) => {
    const s = fold([first, ['diag:error', { code: 'AGENT:STREAM_BROKEN', message: 'broken', class: 'Retryable' }]], started());
    expect(s.error).toEqual({ code: 'AGENT:STREAM_BROKEN', message: 'broken', retryable: true });
    expect(s.requestStatus).toEqual({ key: 'diagnosis.sessionError', error: { code: 'AGENT:STREAM_BROKEN', message: 'broken' } });
    expect(s.status).not.toBe('error');
  });
});

describe('refusals, steering and the shown status', () => {
  it('a call refused before it ran is in the transcript with its reason', () => {
    const s = fold([
      ['diag:tool', { call_id: 'r1', phase: 'completed', tool: 'run_command', ok: false, error_code: 'TOOL:USER_DENIED', refused: 'danger', reason: '删除根目录' }],
    ]);
    const block = s.messages[0].blocks[0];
    expect(block).toMatchObject({ type: 'tool', call: { callId: 'r1', ok: false, refused: 'danger', reason: '删除根目录' } });
    expect(s.requestStatus).toEqual({ key: 'diagnosis.refused.danger', params: { tool: 'run_command', reason: '删除根目录' } });
    expect(s.info.failedToolCalls).toBe(1);
  });

  it('a steer is shown before it is sent: the answer goes below it, and a refused one leaves', () => {
    let s = fold([['diag:text', { content: 'working', block_id: 'b' }]], runStarted(emptyView(), 'q', 'standard', 1));
    s = steered(s, 'also logs', 'back', 'steer-1');
    // The answer streams in before the call returned.
    s = applyText(s, toTextPiece({ content: 'Looking at logs', block_id: 'b2' }));
    expect(s.messages.map((m) => m.kind)).toEqual(['user', 'assistant', 'user', 'assistant']);
    expect(steerSettled(s, 'steer-1', true).messages[2]).toMatchObject({ text: 'also logs', steer: undefined });
    expect(steerSettled(s, 'steer-1', false).messages.map((m) => m.kind)).toEqual(['user', 'assistant', 'assistant']);
  });

  it.each([
    ['a running session waiting for an approval', [['diag:authz', { call_id: 'c' }]] as Ev[], 'waiting_approval'],
    ['one waiting for an answer', [['diag:ask', { call_id: 'q', questions: [{ question: 'Which?' }] }]] as Ev[], 'waiting_answer'],
    ['an answered question', [['diag:ask', { call_id: 'q', questions: [{ question: 'Which?' }] }], ['diag:ask_cancel', { call_id: 'q' }]] as Ev[], 'streaming'],
  ])('%s', (_, events, want) => {
    expect(shownStatus(fold(events, { ...emptyView(), status: 'streaming' }))).toBe(want);
  });

  it('a request that is no longer running is not shown as waiting', () => {
    expect(shownStatus(fold([['diag:authz', { call_id: 'c' }]], { ...emptyView(), status: 'canceled' }))).toBe('canceled');
  });
});
