// Whole agent sessions of the real client against the fake service: the service's side is played
// from scripts, and each test checks the frames the service received, the events the interface
// received, the end status and the local history record.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { SVC, addProject, signIn, startStack } from './client.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const HISTORY = `${SVC}/historysvc.Service`;

let stack;
let root;

before(async () => {
  stack = await startStack();
  await signIn(stack);
  root = await addProject(stack);
});

after(async () => {
  await stack?.stop();
});

// Queues one session script and resolves with what the service saw of the next stream.
// Scripts wait for "skill_load", the last frame of the client's opening: a script that ended the
// stream at "start" would race the client's policy frame, and the session would fail at random.
async function script(steps) {
  await stack.control('/control/session/script', { steps });
}
async function lastStream() {
  const log = await stack.control('/control/session/log');
  return log.streams.at(-1);
}

test('a session streams text and ends as completed', async () => {
  // The project's routine is read beside the handshake and still reaches the start request.
  await stack.call(`${SVC}/routinesvc.Service.UpsertRoutine`, {
    id: '', project_root: root, name: 'disk checks', description: '', instructions: 'Check df first.',
    enabled: true, default_enabled: false, permissions: null,
  });
  await script([
    { wait: 'skill_load' },
    { send: { text: { content: 'Looking at the disk' } } },
    { send: { text: { content: 'It is full', kind: 'content' } } },
    { send: { end: { reason: 'REASON_NORMAL', message: 'done' } } },
    { end: 'ok' },
  ]);
  await stack.call(`${AGENT}.StartSession`, root, 'why is my disk full');

  // Events arrive over their own stream; the end comes after the texts.
  const end = await stack.log.waitFor('diag:end');
  const texts = stack.log.named('diag:text').map((e) => e.content);
  assert.deepEqual(texts.slice(-2), ['Looking at the disk', 'It is full']);
  assert.equal(end.status, 'completed');
  assert.equal(end.reason, 'REASON_NORMAL');

  const seen = await lastStream();
  const start = seen.frames.find((f) => f.kind === 'start');
  assert.ok(start, 'the service received a start frame');
  assert.equal(start.body.project_root, root);
  assert.equal(start.body.user_prompt, 'why is my disk full');
  assert.equal(start.body.routine_instructions, '## 套路：disk checks（本项目）\nCheck df first.');

  const sessions = await stack.call(`${HISTORY}.ListSessions`, 1, 20, root);
  assert.ok(
    sessions.items.some((s) => s.status === 'completed'),
    `the session is in the history as completed: ${JSON.stringify(sessions.items)}`,
  );
});

test('a tool call is answered once, and the session goes on to its end', async () => {
  await script([
    { wait: 'skill_load' },
    { send: { tool_call: { call_id: 'call-1', tool: 'read_file', args_json: '{"path":"a.txt"}' } } },
    { wait: 'tool_result' },
    { send: { text: { content: 'Thanks' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  writeFileSync(join(root, 'a.txt'), 'the disk is full\npassword=hunter22\n');
  await stack.call(`${AGENT}.StartSession`, root, 'read a file');

  const seen = await lastStream();
  const results = seen.frames.filter((f) => f.kind === 'tool_result');
  assert.equal(results.length, 1, 'exactly one result');
  assert.equal(results[0].body.call_id, 'call-1');
  assert.equal(results[0].body.ok, true, JSON.stringify(results[0].body));
  assert.equal(results[0].body.output, 'the disk is full\npassword= ***REDACTED***\n');
  const end = await stack.log.waitFor('diag:end', (e) => e.status === 'completed');
  assert.equal(end.reason, 'REASON_NORMAL');
});

test('a tampered frame ends the session as interrupted, never completed', async () => {
  const ends = stack.log.named('diag:end').length;
  await script([
    { wait: 'skill_load' },
    { send: { text: { content: 'forged' } }, fault: 'bad_mac' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
  ]);
  await assert.rejects(stack.call(`${AGENT}.StartSession`, root, 'tampered'));
  const end = await stack.log.waitFor('diag:end', () => stack.log.named('diag:end').length > ends);
  assert.equal(stack.log.named('diag:end').at(-1).status, 'interrupted');
  assert.ok(!stack.log.named('diag:text').some((e) => e.content === 'forged'));
  assert.ok(end);
});

// The frames of a stream other than heartbeats, whose number depends on timing.
const kinds = (stream) => stream.frames.map((f) => f.kind).filter((k) => k !== 'heartbeat');
const framesOf = (stream, kind) => stream.frames.filter((f) => f.kind === kind).map((f) => f.body);
// Events of one name that arrived after the first `from` events of the log.
const since = (from, name) => stack.log.events.slice(from).filter((e) => e.name === name).map((e) => e.data);
// An event without the id the client gives every event.
const withoutID = ({ event_id: _, ...rest }) => rest;
// The ends of sessions since `from`, once the first has arrived: events come on a stream of their
// own, so a bound call's return does not mean its session's events are in.
async function endsSince(from) {
  await stack.log.waitFor('diag:end', () => since(from, 'diag:end').length > 0);
  return since(from, 'diag:end');
}

test('tool arguments fetched by reference reach the tool; a spoilt reference is refused', async () => {
  const cases = [
    { fault: undefined, ok: true, output: 'Jan 1 boot\n' },
    { fault: 'wrong_digest', code: 'DATA:INVALID_ARGS_REF' },
    { fault: 'wrong_size', code: 'DATA:INVALID_ARGS_REF' },
  ];
  for (const c of cases) {
    const from = stack.log.events.length;
    const id = `args-${c.fault ?? 'good'}`;
    await script([
      { wait: 'skill_load' },
      { send_data: { data_id: id, text: '{"path":"/logs/syslog","max_bytes":400}', chunk_size: 16,
        call: { call_id: `call-${id}`, tool: 'read_file', fault: c.fault } } },
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    mkdirSync(join(root, 'logs'), { recursive: true });
    writeFileSync(join(root, 'logs', 'syslog'), 'Jan 1 boot\n');
    await stack.call(`${AGENT}.StartSession`, root, `arguments by reference (${id})`);

    const seen = await lastStream();
    const results = framesOf(seen, 'tool_result');
    assert.equal(results.length, 1, `${id}: exactly one result`);
    assert.equal(results[0].call_id, `call-${id}`);
    assert.equal(results[0].ok === true, c.ok === true, `${id}: ${JSON.stringify(results[0])}`);
    assert.equal(results[0].error_code ?? '', c.code ?? '', `${id}: ${JSON.stringify(results[0])}`);
    if (c.output) assert.equal(results[0].output, c.output);
    const [end] = await endsSince(from);
    assert.equal(end.status, 'completed', JSON.stringify(end));
    // Every chunk of the arguments reached the interface as it arrived.
    const chunks = since(from, 'diag:data_chunk').filter((e) => e.data_id === id);
    assert.equal(chunks.length, 3, `${id}: ${JSON.stringify(chunks)}`);
  }
});

test('a fork goes on under its new session id; the old record is closed as interrupted', async () => {
  const from = stack.log.events.length;
  await script([
    { wait: 'skill_load' },
    { send: { text: { content: 'ready to fork' } } },
    { wait: 'steer_request' },
    { wait: 'fork_request' },
    { send: { fork_response: { new_session_id: 'srv-fork', parent_session_id: 'srv-parent' } } },
    { send: { text: { content: 'in the fork' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  const run = stack.call(`${AGENT}.StartSession`, root, 'before the fork');
  await stack.log.waitFor('diag:text', (e) => e.content === 'ready to fork');
  // A steer on the open stream: "front" always interrupts the current step.
  await stack.call(`${AGENT}.SteerSession`, ' look at /tmp too ', 'front', false);
  await stack.call(`${AGENT}.ForkSession`, 'srv-parent', 'look again', 'compressed');
  await run;

  const seen = await lastStream();
  assert.deepEqual(kinds(seen).slice(-2), ['steer_request', 'fork_request']);
  const [steer] = framesOf(seen, 'steer_request');
  assert.equal(steer.message, 'look at /tmp too');
  assert.equal(steer.position, 'front');
  assert.equal(steer.interrupt_current, true);
  assert.match(steer.client_op_id, /^steer-[0-9a-f]{32}$/);
  assert.deepEqual(framesOf(seen, 'fork_request'), [
    { source_session_id: 'srv-parent', new_prompt: 'look again', inherit_mode: 'compressed' },
  ]);
  assert.deepEqual(since(from, 'diag:fork').map(withoutID), [
    { new_session_id: 'srv-fork', parent_session_id: 'srv-parent' },
  ]);
  const ends = await endsSince(from);
  assert.equal(ends.length, 1);
  assert.equal(ends[0].status, 'completed');
  assert.equal(ends[0].session_id, 'srv-fork');

  const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  const fork = sessions.find((s) => s.id === 'srv-fork');
  assert.ok(fork, `the fork is in the history: ${JSON.stringify(sessions)}`);
  assert.equal(fork.status, 'completed');
  assert.equal(fork.parentSessionId, 'srv-parent');
  const parent = sessions.find((s) => s.id === 'srv-parent' || s.serverSessionId === 'srv-parent');
  assert.ok(parent, `the parent is in the history: ${JSON.stringify(sessions)}`);
  assert.equal(parent.status, 'interrupted');
});

test('a dropped stream is reattached, and a steer given while offline is delivered once', async () => {
  const from = stack.log.events.length;
  const all = Object.fromEntries([
    'handshake_rpc', 'session_rpc', 'tool_batch_v2', 'tool_args_ref', 'data_upload', 'data_download',
    'fork_session', 'resume_transcript', 'steer', 'runtime_config_snapshot', 'queue_status',
    'reattach_v1', 'session_snapshot_v1', 'offline_control_queue_v1',
    'control_operation_idempotency_v1',
  ].map((k) => [k, true]));
  await script([
    { wait: 'skill_load' },
    { send: { runtime_config_snapshot: { server_capabilities: { min_protocol_version: 0,
      max_protocol_version: 3, ...all } } } },
    { send: { reconnect_grant: { session_id: 'srv-re', reconnect_token: 'rt-1' } } },
    { send: { text: { content: 'before the drop' } } },
    { hold: true },
    { drop: 'connection' },
  ]);
  await script([
    { wait: 'reattach_request' },
    { hold: true },
    { send: { reconnect_grant: { session_id: 'srv-re', reconnect_token: 'rt-2' } } },
    { send: { session_snapshot: { session_id: 'srv-re', status: 'active', latest_sequence: '0' } } },
    { ack_control: 'steer_request' },
    { send: { text: { content: 'after the reattach' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  const before = (await stack.control('/control/session/log')).streams.length;
  const run = stack.call(`${AGENT}.StartSession`, root, 'survive a drop');
  await stack.log.waitFor('diag:text', (e) => e.content === 'before the drop');
  await stack.control('/control/release', {});
  // The new stream waits for its grant: the client is offline until then.
  await fetch(`${stack.peerWeb}/control/wait?call=SessionFrame:reattach_request&count=1`);
  await stack.call(`${AGENT}.SteerSession`, 'check /var as well', 'next', false);
  // The event carries the queued row's own state.
  const queued = await stack.log.waitFor('diag:connection', (e) => e.type === 'steer');
  assert.equal(queued.state, 'pending');
  await stack.control('/control/release', {});
  await run;

  const streams = (await stack.control('/control/session/log')).streams.slice(before);
  assert.equal(streams.length, 2, 'one reattached stream');
  assert.equal(streams[0].outcome, 'dropped');
  assert.equal(streams[1].reconnect_token, 'rt-1');
  assert.deepEqual(kinds(streams[1]), ['reattach_request', 'steer_request']);
  const [request] = framesOf(streams[1], 'reattach_request');
  assert.equal(request.session_id, 'srv-re');
  assert.match(request.client_op_id, /^reattach-/);
  const [steer] = framesOf(streams[1], 'steer_request');
  assert.equal(steer.message, 'check /var as well');
  assert.equal(steer.position, 'back');
  assert.notEqual(steer.interrupt_current, true);
  assert.match(steer.client_op_id, /^steer-/);

  const states = since(from, 'diag:connection').map((e) => e.state);
  assert.deepEqual(states, [
    'grant_ready', 'disconnected', 'reconnecting', 'pending', 'grant_ready', 'reattached',
    'connected', 'offline_control_sent', 'offline_control_applied',
  ]);
  const applied = since(from, 'diag:connection').find((e) => e.state === 'offline_control_applied');
  assert.equal(applied.client_op_id, steer.client_op_id);
  const texts = since(from, 'diag:text').map((e) => e.content);
  assert.deepEqual(texts, ['before the drop', 'after the reattach']);
  const ends = await endsSince(from);
  assert.equal(ends.length, 1);
  assert.equal(ends[0].status, 'completed');
  const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  const record = sessions.find((s) => s.prompt === 'survive a drop' || s.title === 'survive a drop');
  assert.ok(record, JSON.stringify(sessions));
  assert.equal(record.status, 'completed');
});

// A finished session leaves nothing to steer, also not through the offline queue of its run.
test('steering is refused without a message or a running session', async () => {
  const cases = [
    { args: ['   ', 'back', false], error: 'agentsvc: steer message is empty' },
    { args: ['hello', 'back', false], error: 'agentsvc: no active session to steer' },
  ];
  for (const c of cases) {
    await assert.rejects(stack.call(`${AGENT}.SteerSession`, ...c.args), (err) => {
      assert.equal(err.message, `${AGENT}.SteerSession: ${c.error}`);
      return true;
    });
  }
});

test('a session starts with attachments: the large one uploaded and acknowledged first', async () => {
  const from = stack.log.events.length;
  const small = join(root, 'notes.txt');
  writeFileSync(small, 'disk usage grew overnight\n');
  // Above the 64 KiB inline limit, so it travels as acknowledged chunks.
  const big = join(root, 'du.log');
  const bytes = Buffer.alloc(300_000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = 48 + (i % 43);
  writeFileSync(big, bytes);
  await script([
    { ack_data: 'ok' },
    { wait: 'skill_load' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  await stack.call(`${AGENT}.StartSessionWithAttachments`, root, 'what fills the disk', [small, big]);

  const seen = await lastStream();
  assert.equal(seen.uploads.length, 1, JSON.stringify(seen.uploads));
  const [upload] = seen.uploads;
  assert.equal(upload.size, bytes.length);
  assert.equal(upload.sha256, createHash('sha256').update(bytes).digest('hex'));
  assert.equal(upload.chunks, 2);
  assert.equal(upload.answer, 'ok');
  // The data is acknowledged before the start names it.
  const order = kinds(seen);
  assert.ok(order.lastIndexOf('data_chunk') < order.indexOf('start'), JSON.stringify(order));
  const [start] = framesOf(seen, 'start');
  assert.equal(start.input_attachments?.length, 2, JSON.stringify(start));
  const ends = await endsSince(from);
  assert.equal(ends.length, 1);
  assert.equal(ends[0].status, 'completed');
});

// The history record of the session started with `prompt`, with its messages.
async function recordOf(prompt) {
  const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  const record = sessions.find((s) => s.prompt === prompt);
  assert.ok(record, `${prompt}: ${JSON.stringify(sessions)}`);
  return stack.call(`${HISTORY}.GetSessionDetail`, record.id);
}

// The agent asks through its runtime tool "ask_user_question"; an answer above the inline limit
// goes to the service as an acknowledged upload that the result names.
test('an ask-user question is answered through AskRespond and goes back as the tool result', async () => {
  const from = stack.log.events.length;
  const questions = [{ question: 'Which disk fills up?', options: [{ label: '/' }, { label: '/home' }] }];
  await script([
    { wait: 'skill_load' },
    { send: { runtime_config_snapshot: { server_capabilities: { min_protocol_version: 0,
      max_protocol_version: 3, handshake_rpc: true, session_rpc: true, data_upload: true } } } },
    { send: { tool_call: { call_id: 'call-ask', tool: 'ask_user_question',
      args_json: JSON.stringify({ questions }) } } },
    { ack_data: 'ok' },
    { wait: 'tool_result' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  const run = stack.call(`${AGENT}.StartSession`, root, 'ask me');
  const ask = await stack.log.waitFor('diag:ask', () => since(from, 'diag:ask').length > 0);
  assert.match(ask.call_id, /^ask-\d+$/);
  assert.equal(ask.questions.length, 1, JSON.stringify(ask));
  assert.equal(ask.questions[0].question, 'Which disk fills up?');
  assert.deepEqual(ask.questions[0].options.map((o) => o.value), ['/', '/home']);
  const answer = JSON.stringify({ 'Which disk fills up?': '/home', notes: 'du '.repeat(100_000) });
  await stack.call(`${AGENT}.AskRespond`, ask.call_id, answer);
  // A second answer to the same question finds nothing waiting.
  await assert.rejects(stack.call(`${AGENT}.AskRespond`, ask.call_id, '/'));
  await run;

  const seen = await lastStream();
  const [upload] = seen.uploads;
  assert.equal(seen.uploads.length, 1, JSON.stringify(seen.uploads));
  assert.equal(upload.size, answer.length);
  assert.equal(upload.sha256, createHash('sha256').update(answer).digest('hex'));
  assert.equal(upload.chunks, 2);
  const results = framesOf(seen, 'tool_result');
  assert.equal(results.length, 1);
  const [result] = results;
  assert.equal(result.call_id, 'call-ask');
  assert.equal(result.ok, true);
  assert.equal(result.output_ref.data_id, upload.data_id);
  assert.equal(result.output_ref.descriptor.kind, 'tool_result');
  assert.equal(result.output_sha256, upload.sha256);
  assert.equal(result.output_size_bytes, String(answer.length));
  assert.ok(answer.startsWith(result.output) && result.output.length < answer.length);
  assert.ok(kinds(seen).lastIndexOf('data_chunk') < kinds(seen).indexOf('tool_result'));
  assert.equal((await endsSince(from))[0].status, 'completed');
  assert.deepEqual(since(from, 'diag:ask_cancel'), []);

  const detail = await recordOf('ask me');
  assert.equal(detail.session.status, 'completed');
  const tool = detail.messages.find((m) => m.role === 'system');
  assert.equal(tool?.content, '[ask_user_question OK]', JSON.stringify(detail.messages));
});

test('the model asks for a compaction through its runtime tool', async () => {
  const from = stack.log.events.length;
  await script([
    { wait: 'skill_load' },
    { send: { tool_call: { call_id: 'call-fold', tool: 'request_compact',
      args_json: JSON.stringify({ reason: ' phase 1 finished and verified ' }) } } },
    { wait: 'tool_result' },
    { send: { tool_call: { call_id: 'call-blank', tool: 'request_compact', args_json: '{"reason":" "}' } } },
    { wait: 'tool_result' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  await stack.call(`${AGENT}.StartSession`, root, 'fold when done');

  const seen = await lastStream();
  const order = kinds(seen).filter((k) => k === 'compact_request' || k === 'tool_result');
  assert.deepEqual(order, ['compact_request', 'tool_result', 'tool_result']);
  assert.deepEqual(framesOf(seen, 'compact_request'), [{ reason: 'ai_self:phase 1 finished and verified' }]);
  const results = framesOf(seen, 'tool_result').map(({ call_id, ok, output, error_code }) =>
    ({ call_id, ok, output, error_code }));
  assert.deepEqual(results, [
    { call_id: 'call-fold', ok: true, error_code: undefined,
      output: 'compact requested; the server will fold the history before the next request. ' +
        'Continue working \u2014 do not repeat this call in the same turn.' },
    { call_id: 'call-blank', ok: undefined, error_code: 'INVALID_ARGUMENT',
      output: 'reason is required: state why the context should be compacted' },
  ]);
  assert.equal((await endsSince(from))[0].status, 'completed');
});

test('a compaction asked by the user is recorded with the summary the service announces', async () => {
  const from = stack.log.events.length;
  const status = (data) => ({ send: { text: { kind: 'system',
    content: JSON.stringify({ event: 'diag:status', data }) } } });
  await script([
    { wait: 'skill_load' },
    { send: { text: { content: 'working' } } },
    { wait: 'compact_request' },
    status({ phase: 'context_compacted', summary: ' logs under /var fill the disk ', compact_seq: 1,
      summarized: 12 }),
    { wait: 'compact_summary_override' },
    status({ phase: 'context_summary_overridden', action: 'manual', summary: 'edited', compact_seq: 1,
      summarized: 12 }),
    status({ phase: 'context_compacted', summary: 'second fold', compact_seq: 0 }),
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  const run = stack.call(`${AGENT}.StartSession`, root, 'compact please');
  await stack.log.waitFor('diag:text', (e) => e.content === 'working');
  await stack.call(`${AGENT}.RequestCompact`);
  await stack.log.waitFor('diag:context_summary', () => since(from, 'diag:context_summary').length > 0);
  await stack.call(`${AGENT}.OverrideCompactSummary`, 1, ' edited ');
  await run;

  const seen = await lastStream();
  assert.deepEqual(framesOf(seen, 'compact_request'), [{ reason: 'user_manual' }]);
  assert.deepEqual(framesOf(seen, 'compact_summary_override'), [{ compact_seq: '1', summary: 'edited' }]);
  // The override's notice carries the summary stored first; a notice without a number stores nothing.
  const notices = since(from, 'diag:context_summary').map(withoutID);
  assert.equal(notices.length, 2, JSON.stringify(notices));
  const sessionId = notices[0].sessionId;
  assert.deepEqual(notices, [
    { sessionId, compactSeq: 1, action: 'compact', summary: 'logs under /var fill the disk',
      summarized: 12, edited: false },
    { sessionId, compactSeq: 1, action: 'compact', summary: 'logs under /var fill the disk',
      summarized: 12, edited: false },
  ]);
  const stored = await stack.call(`${HISTORY}.ListContextSummaries`, sessionId);
  assert.equal(stored.length, 1, JSON.stringify(stored));
  assert.equal(stored[0].summary, 'logs under /var fill the disk');
  assert.equal((await endsSince(from))[0].status, 'completed');
});

// Last: the client that follows is a new process.
test('an answer streamed before the client is killed stays in the history', async () => {
  await script([
    { wait: 'skill_load' },
    { send: { text: { content: 'The disk is full because ' } } },
    { send: { text: { content: 'the logs were never rotated.' } } },
    { hold: true },
  ]);
  const prompt = 'why is my disk full, once more';
  const run = stack.call(`${AGENT}.StartSession`, root, prompt).catch(() => 'killed');
  await stack.log.waitFor('diag:text', (e) => e.content === 'the logs were never rotated.');

  // The answer reaches the local record while the session still runs; the session is never
  // ended, so only what was written as it arrived can be there.
  const want = 'The disk is full because the logs were never rotated.';
  const answer = async () => {
    const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
    const session = sessions.find((s) => s.prompt === prompt);
    if (!session) return {};
    const detail = await stack.call(`${HISTORY}.GetSessionDetail`, session.id);
    return { id: session.id, detail, text: detail.messages.find((m) => m.role === 'assistant')?.content };
  };
  let seen = await answer();
  for (const deadline = Date.now() + 20_000; seen.text !== want && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    seen = await answer();
  }
  assert.equal(seen.text, want, JSON.stringify(seen.detail));
  assert.equal(seen.detail.session.status, 'active');

  await stack.killAndRestart();
  assert.equal(await run, 'killed');
  const detail = await stack.call(`${HISTORY}.GetSessionDetail`, seen.id);
  assert.deepEqual(detail.messages.map((m) => [m.role, m.content]), [['user', prompt], ['assistant', want]]);
  // The next start closes what the killed one left open.
  assert.equal(detail.session.status, 'interrupted');
});
