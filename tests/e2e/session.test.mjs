// Whole agent sessions of the real client against the fake service: the service's side is played
// from scripts, and each test checks the frames the service received, the events the interface
// received, the end status and the local history record.
import assert from 'node:assert/strict';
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
async function script(steps) {
  await stack.control('/control/session/script', { steps });
}
async function lastStream() {
  const log = await stack.control('/control/session/log');
  return log.streams.at(-1);
}

test('a session streams text and ends as completed', async () => {
  await script([
    { wait: 'start' },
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

  const sessions = await stack.call(`${HISTORY}.ListSessions`, 1, 20, root);
  assert.ok(
    sessions.items.some((s) => s.status === 'completed'),
    `the session is in the history as completed: ${JSON.stringify(sessions.items)}`,
  );
});

test('a tool call is answered once, and the session goes on to its end', async () => {
  await script([
    { wait: 'start' },
    { send: { tool_call: { call_id: 'call-1', tool: 'read_file', args_json: '{"path":"a.txt"}' } } },
    { wait: 'tool_result' },
    { send: { text: { content: 'Thanks' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  await stack.call(`${AGENT}.StartSession`, root, 'read a file');

  const seen = await lastStream();
  const results = seen.frames.filter((f) => f.kind === 'tool_result');
  assert.equal(results.length, 1, 'exactly one result');
  assert.equal(results[0].body.call_id, 'call-1');
  assert.notEqual(results[0].body.ok, true, 'no tool runs in this build');
  const end = await stack.log.waitFor('diag:end', (e) => e.status === 'completed');
  assert.equal(end.reason, 'REASON_NORMAL');
});

test('a tampered frame ends the session as interrupted, never completed', async () => {
  const ends = stack.log.named('diag:end').length;
  await script([
    { wait: 'start' },
    { send: { text: { content: 'forged' } }, fault: 'bad_mac' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
  ]);
  await assert.rejects(stack.call(`${AGENT}.StartSession`, root, 'tampered'));
  const end = await stack.log.waitFor('diag:end', () => stack.log.named('diag:end').length > ends);
  assert.equal(stack.log.named('diag:end').at(-1).status, 'interrupted');
  assert.ok(!stack.log.named('diag:text').some((e) => e.content === 'forged'));
  assert.ok(end);
});
