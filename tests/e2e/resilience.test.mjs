// Live sessions of the real client, started and steered through the bound methods the interface
// calls, when things go wrong around them: a stream that drops while a command runs, a client
// killed during a write, two sessions at once, and a terminal that lives as long as its session,
// through a dropped stream.
// Each test checks the frames the service received, the files on disk, the events, the
// checkpoints and the history record.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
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

const script = (steps) => stack.control('/control/session/script', { steps });
const streamsSince = async (from) => (await stack.control('/control/session/log')).streams.slice(from);
const streamCount = async () => (await stack.control('/control/session/log')).streams.length;
const framesOf = (stream, kind) => stream.frames.filter((f) => f.kind === kind).map((f) => f.body);
const resultsFor = (stream, callId) => framesOf(stream, 'tool_result').filter((r) => r.call_id === callId);

// A live session as the interface starts it; resolves with its handle.
const startLive = (projectRoot, prompt) =>
  stack.call(`${AGENT}.StartLiveSession`, projectRoot, prompt, '', '', '');
// Events of one live session, and the first of them (seen or still to come) that matches.
const eventsOf = (id, name) =>
  stack.log.named(name).filter((e) => e?.client_session_id === id);
const eventOf = (id, name, pred = () => true) =>
  stack.log.waitFor(name, (e) => e?.client_session_id === id && pred(e));

// Resolves once `probe` gives a truthy value: for state that no event announces (a file the
// agent's command writes, a row the history stores as it goes).
async function until(what, probe) {
  for (const deadline = Date.now() + 20_000; ;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Releases a script's hold once the script has reached it: a release that comes first is lost.
const releaseHold = () => until('a held script', async () =>
  (await stack.control('/control/release', {})).released > 0);

const linesOf = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// The capabilities a service that reattaches announces, with the run the ledger keys calls by.
const capabilities = (runId) => ({ send: { runtime_config_snapshot: { run_id: runId,
  server_capabilities: { min_protocol_version: 1, max_protocol_version: 3, reattach_v1: true,
    session_snapshot_v1: true, data_download: true } } } });
// A reattached stream's grant and snapshot name the live session they belong to.
const grant = (session, token, client = '') => ({ send: { reconnect_grant: { session_id: session,
  client_session_id: client, reconnect_token: token } } });
const toolCall = (callId, tool, args) => ({ send: { tool_call: { call_id: callId, tool, args_json: JSON.stringify(args) } } });
// The call's arguments sent as data, so that a snapshot can list the call by reference.
const argsData = (dataId, args) => ({ send_data: { data_id: dataId, text: JSON.stringify(args) } });
const pendingCall = (callId, tool, dataId, args) => ({ call_id: callId, tool, mutating: true,
  args_ref: { data_id: dataId }, args_size_bytes: String(JSON.stringify(args).length) });
const snapshot = (session, pending = [], client = '') => ({ send: { session_snapshot: { session_id: session,
  client_session_id: client, status: 'active', pending_tool_calls: pending } } });
const endNormal = [{ send: { end: { reason: 'REASON_NORMAL', message: 'done' } } }, { end: 'ok' }];

// A command that appends one line and then waits until `gate` exists in the project.
const appendAndWait = (file, line, gate) => ({
  name: 'sh',
  args: ['-c', `echo ${line} >> ${file}; while [ ! -e ${gate} ]; do sleep 0.05; done; echo appended`],
});

// The history record of a session in `projectRoot` started with `prompt`, with its messages.
async function recordOf(projectRoot, prompt) {
  const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, projectRoot)).items;
  const record = sessions.find((s) => s.prompt === prompt);
  return record ? stack.call(`${HISTORY}.GetSessionDetail`, record.id) : null;
}

// Approves the next authorization the session asks for.
async function approve(id, callId, scope = 'once') {
  await eventOf(id, 'diag:authz', (e) => e.call_id === callId);
  await stack.call(`${AGENT}.RespondLiveAuthz`, id, callId, true, scope);
}

test('two live sessions in two projects: each is steered, one is stopped, the other completes', async () => {
  const from = await streamCount();
  const other = await addProject(stack, 'second-project');
  const plays = (name, ending) => script([
    { wait: 'skill_load' },
    { send: { text: { content: `${name} is working` } } },
    { wait: 'steer_request' },
    { send: { text: { content: `${name} took the steer` } } },
    ...ending,
  ]);
  // One stopped by the user: its service sees the cancel; the other goes on when released.
  await plays('first', [{ wait: 'cancel' }]);
  const first = await startLive(root, 'the first of two');
  await eventOf(first.client_session_id, 'diag:text', (e) => e.content === 'first is working');
  await plays('second', [{ hold: true }, { send: { text: { content: 'second is done' } } }, ...endNormal]);
  const second = await startLive(other, 'the second of two');
  await eventOf(second.client_session_id, 'diag:text', (e) => e.content === 'second is working');

  const live = (await stack.call(`${AGENT}.ListLiveSessions`)).filter((s) => s.running);
  assert.deepEqual(live.map((s) => s.client_session_id).sort(),
    [first.client_session_id, second.client_session_id].sort());
  await stack.call(`${AGENT}.SendLiveMessage`, first.client_session_id, 'look at /var too', 'back', false);
  await stack.call(`${AGENT}.SendLiveMessage`, second.client_session_id, 'only /home', 'front', true);
  await eventOf(first.client_session_id, 'diag:text', (e) => e.content === 'first took the steer');
  await eventOf(second.client_session_id, 'diag:text', (e) => e.content === 'second took the steer');

  await stack.call(`${AGENT}.CancelLiveSession`, first.client_session_id, 'user_cancelled');
  const running = (await stack.call(`${AGENT}.ListLiveSessions`)).filter((s) => s.running);
  assert.deepEqual(running.map((s) => s.client_session_id), [second.client_session_id]);
  await stack.control('/control/release', {});
  const secondEnd = await eventOf(second.client_session_id, 'diag:end');
  assert.equal(secondEnd.status, 'completed', JSON.stringify(secondEnd));
  assert.ok(!eventsOf(first.client_session_id, 'diag:end').some((e) => e.status === 'completed'));

  // Each stream carried its own steer; only the first one's carried the cancel.
  const streams = await streamsSince(from);
  assert.equal(streams.length, 2);
  const [a, b] = streams;
  assert.deepEqual(framesOf(a, 'start').map((s) => [s.project_root, s.user_prompt]), [[root, 'the first of two']]);
  assert.deepEqual(framesOf(b, 'start').map((s) => [s.project_root, s.user_prompt]), [[other, 'the second of two']]);
  assert.deepEqual(framesOf(a, 'steer_request').map((s) => [s.message, s.position, s.interrupt_current ?? false]),
    [['look at /var too', 'back', false]]);
  assert.deepEqual(framesOf(b, 'steer_request').map((s) => [s.message, s.position, s.interrupt_current ?? false]),
    [['only /home', 'front', true]]);
  assert.deepEqual(framesOf(a, 'cancel').map((c) => c.reason), ['user_cancelled']);
  assert.deepEqual(framesOf(b, 'cancel'), []);
  assert.equal(b.outcome, 'script ended');

  // The events of one never reached the other.
  const texts = (id) => eventsOf(id, 'diag:text').map((e) => e.content);
  assert.deepEqual(texts(first.client_session_id), ['first is working', 'first took the steer']);
  assert.deepEqual(texts(second.client_session_id), ['second is working', 'second took the steer', 'second is done']);

  const firstRecord = await recordOf(root, 'the first of two');
  const secondRecord = await recordOf(other, 'the second of two');
  assert.notEqual(firstRecord?.session.status, 'completed', JSON.stringify(firstRecord?.session));
  assert.ok(firstRecord.session.status, JSON.stringify(firstRecord.session));
  assert.equal(secondRecord?.session.status, 'completed', JSON.stringify(secondRecord?.session));
  assert.equal(await recordOf(other, 'the first of two'), null);
  assert.equal(await recordOf(root, 'the second of two'), null);
});

test('a stream that drops while a command runs: the command runs once, its result comes after the reattach', async () => {
  const from = await streamCount();
  const file = join(root, 'drop.log');
  const args = appendAndWait('drop.log', 'drop-line', 'drop.go');
  await script([
    { wait: 'skill_load' },
    capabilities('run-drop'),
    grant('srv-drop', 'rt-drop-1'),
    argsData('args-drop', args),
    toolCall('call-drop', 'run_command', args),
    { hold: true },
    { drop: 'connection' },
  ]);
  const prompt = 'append a line through a drop';
  const { client_session_id: id } = await startLive(root, prompt);
  await script([
    { wait: 'reattach_request' },
    grant('srv-drop', 'rt-drop-2', id),
    snapshot('srv-drop', [pendingCall('call-drop', 'run_command', 'args-drop', args)], id),
    { wait: 'tool_result' },
    { send: { text: { content: 'the line is there' } } },
    ...endNormal,
  ]);
  await approve(id, 'call-drop');
  await until('the line', () => linesOf(file).length > 0);
  // The connection drops while the command still runs, and the command then finishes.
  await stack.control('/control/release', {});
  await until('the drop', async () => (await streamsSince(from))[0]?.outcome === 'dropped');
  writeFileSync(join(root, 'drop.go'), '');
  const end = await eventOf(id, 'diag:end');

  assert.deepEqual(linesOf(file), ['drop-line']);
  const streams = await streamsSince(from);
  assert.equal(streams.length, 2, JSON.stringify(streams.map((s) => s.outcome)));
  assert.equal(streams[0].outcome, 'dropped');
  assert.equal(streams[1].reconnect_token, 'rt-drop-1');
  assert.deepEqual(resultsFor(streams[0], 'call-drop'), []);
  const results = resultsFor(streams[1], 'call-drop');
  assert.equal(results.length, 1, JSON.stringify(results));
  assert.equal(results[0].ok, true, JSON.stringify(results[0]));
  assert.equal(results[0].output.trim(), 'appended');
  assert.equal(end.status, 'completed', JSON.stringify(end));
  const states = eventsOf(id, 'diag:connection').map((e) => e.state);
  assert.ok(states.includes('reattached'), JSON.stringify(states));

  const detail = await recordOf(root, prompt);
  assert.equal(detail?.session.status, 'completed', JSON.stringify(detail));
  assert.deepEqual(detail.messages.map((m) => [m.role, m.content]).slice(-2),
    [['system', '[run_command OK]'], ['assistant', 'the line is there']]);
});

// The question is withdrawn when the stream goes, so the loop can reattach; the command never
// ran, and nobody refused it.
test('a stream that drops while the user is asked about a command: the user is asked again after the reattach, and the command runs once', async () => {
  const from = await streamCount();
  const file = join(root, 'asked.log');
  const args = { name: 'sh', args: ['-c', 'echo asked-line >> asked.log; echo asked'] };
  await script([
    { wait: 'skill_load' },
    capabilities('run-asked'),
    grant('srv-asked', 'rt-asked-1'),
    argsData('args-asked', args),
    toolCall('call-asked', 'run_command', args),
    { hold: true },
    { drop: 'connection' },
  ]);
  const prompt = 'a command asked about through a drop';
  const { client_session_id: id } = await startLive(root, prompt);
  await script([
    { wait: 'reattach_request' },
    grant('srv-asked', 'rt-asked-2', id),
    snapshot('srv-asked', [pendingCall('call-asked', 'run_command', 'args-asked', args)], id),
    { wait: 'tool_result' },
    ...endNormal,
  ]);
  await eventOf(id, 'diag:authz', (e) => e.call_id === 'call-asked');
  await releaseHold();
  await until('the second question', () =>
    eventsOf(id, 'diag:authz').filter((e) => e.call_id === 'call-asked').length > 1);
  await stack.call(`${AGENT}.RespondLiveAuthz`, id, 'call-asked', true, 'once');
  const end = await eventOf(id, 'diag:end');
  assert.equal(end.status, 'completed', JSON.stringify(end));

  assert.deepEqual(linesOf(file), ['asked-line']);
  const streams = await streamsSince(from);
  assert.equal(streams.length, 2, JSON.stringify(streams.map((s) => s.outcome)));
  assert.deepEqual(resultsFor(streams[0], 'call-asked'), []);
  const results = resultsFor(streams[1], 'call-asked');
  assert.equal(results.length, 1, JSON.stringify(results));
  assert.equal(results[0].ok, true, JSON.stringify(results[0]));
  assert.equal(results[0].output.trim(), 'asked');
});

test('a terminal started by the agent outlives a dropped stream, is written to by the user, read by the agent, and closed with its session', async () => {
  const from = await streamCount();
  await script([
    { wait: 'skill_load' },
    capabilities('run-term'),
    grant('srv-term', 'rt-term-1'),
    toolCall('term-create', 'terminal', { action: 'create', command: 'cat', name: 'echo' }),
    { wait: 'tool_result' },
    { hold: true },
    { drop: 'connection' },
  ]);
  const prompt = 'watch a terminal';
  const { client_session_id: id } = await startLive(root, prompt);
  await script([
    { wait: 'reattach_request' },
    grant('srv-term', 'rt-term-2', id),
    snapshot('srv-term', [], id),
    { hold: true },
    toolCall('term-read', 'terminal', { action: 'read', terminal_id: '{{output:term-create:id}}',
      wait_for: 'after the drop', timeout_ms: 20000 }),
    { wait: 'tool_result' },
    ...endNormal,
  ]);
  // A consent for the session does not cover terminals: each call is asked for.
  await approve(id, 'term-create', 'session');
  const created = await stack.log.waitFor('diag:terminal', (e) => e.event === 'created' && e.command === 'cat');
  const terminal = created.id;
  const echoed = (text) => stack.log.waitFor('diag:terminal',
    (e) => e.id === terminal && e.event === 'line' && e.stream === 'stdout' && e.line === text);

  // The user types into the terminal panel; input the command blacklist names is refused.
  await assert.rejects(stack.call(`${AGENT}.TerminalWriteStdin`, terminal, 'mkfs.ext4 /dev/sda\n'),
    /mkfs|blacklist|黑名单|安全策略/);
  await stack.call(`${AGENT}.TerminalWriteStdin`, terminal, 'hello from the user\n');
  await echoed('hello from the user');

  // The stream drops and the session reattaches: the terminal's program still runs and still
  // answers the user.
  await releaseHold();
  await eventOf(id, 'diag:connection', (e) => e.state === 'reattached');
  await stack.call(`${AGENT}.TerminalWriteStdin`, terminal, 'after the drop\n');
  await echoed('after the drop');
  const open = JSON.parse(await stack.call(`${AGENT}.TerminalSnapshotJSON`, terminal));
  assert.equal(open.closed, false);
  assert.deepEqual(open.lines.filter((l) => l.stream === 'stdout').map((l) => l.text),
    ['hello from the user', 'after the drop']);
  process.kill(open.pid, 0);
  await releaseHold();
  await approve(id, 'term-read');
  await eventOf(id, 'diag:end');

  const streams = await streamsSince(from);
  assert.equal(streams.length, 2, JSON.stringify(streams.map((s) => s.outcome)));
  assert.equal(streams[0].outcome, 'dropped');
  const [createdResult] = resultsFor(streams[0], 'term-create');
  assert.equal(createdResult.ok, true, JSON.stringify(createdResult));
  assert.equal(JSON.parse(createdResult.output).id, terminal);
  const [read] = resultsFor(streams[1], 'term-read');
  assert.equal(read.ok, true, JSON.stringify(read));
  const readLines = JSON.parse(read.output).lines.filter((l) => l.stream === 'stdout');
  assert.deepEqual(readLines.map((l) => l.text), ['hello from the user', 'after the drop']);
  assert.deepEqual(eventsOf(id, 'diag:authz').map((e) => e.call_id), ['term-create', 'term-read']);

  // The session's end closed the terminal: its program is gone and it takes no more input.
  await stack.log.waitFor('diag:terminal', (e) => e.id === terminal && e.event === 'closed');
  const closed = JSON.parse(await stack.call(`${AGENT}.TerminalSnapshotJSON`, terminal));
  assert.equal(closed.closed, true);
  assert.throws(() => process.kill(closed.pid, 0), { code: 'ESRCH' });
  await assert.rejects(stack.call(`${AGENT}.TerminalWriteStdin`, terminal, 'anyone there?\n'));
  const detail = await recordOf(root, prompt);
  assert.equal(detail?.session.status, 'completed', JSON.stringify(detail?.session));
  assert.deepEqual(detail.messages.filter((m) => m.role === 'system').map((m) => m.content),
    ['[terminal OK]', '[terminal OK]']);
});

// Last: the client that follows is a new process.
test('a client killed during a write: the write happened once, the service learns its outcome, the text is kept', async () => {
  const file = join(root, 'kill.log');
  const args = appendAndWait('kill.log', 'kill-line', 'kill.go');
  await script([
    { wait: 'skill_load' },
    capabilities('run-kill'),
    snapshot('srv-kill'),
    grant('srv-kill', 'rt-kill-1'),
    { send: { text: { content: 'Appending the line now.' } } },
    toolCall('call-kill', 'run_command', args),
    { wait: 'tool_result' },
  ]);
  const prompt = 'append a line, then crash';
  const { client_session_id: id } = await startLive(root, prompt);
  await approve(id, 'call-kill');
  await until('the line', () => linesOf(file).length > 0);
  const kept = await until('the text in the history', async () => {
    const d = await recordOf(root, prompt);
    return d?.messages.some((m) => m.role === 'assistant' && m.content === 'Appending the line now.') && d;
  });
  assert.equal(kept.session.status, 'active');

  await stack.killAndRestart();
  // Whatever the killed client left running can finish now: a second run would add a line.
  writeFileSync(join(root, 'kill.go'), '');
  const killed = await recordOf(root, prompt);
  assert.equal(killed.session.status, 'interrupted');
  assert.deepEqual(killed.messages.filter((m) => m.role !== 'system').map((m) => [m.role, m.content]),
    [['user', prompt], ['assistant', 'Appending the line now.']]);

  // The user goes on with the session; the service reattaches and lists the call as pending.
  const from = await streamCount();
  await script([
    { wait: 'skill_load' },
    capabilities('run-kill'),
    snapshot('srv-kill'),
    grant('srv-kill', 'rt-kill-2'),
    argsData('args-kill', args),
    { hold: true },
    { end: { code: 'unavailable', message: 'service restarting' } },
  ]);
  const source = killed.session.serverSessionId || killed.session.id;
  const resumed = await stack.call(`${AGENT}.ResumeLiveSession`, source, root, 'go on', 'full', '', '', '');
  await script([
    { wait: 'reattach_request' },
    grant('srv-kill', 'rt-kill-3', resumed.client_session_id),
    snapshot('srv-kill', [pendingCall('call-kill', 'run_command', 'args-kill', args)], resumed.client_session_id),
    { wait: 'tool_result' },
    ...endNormal,
  ]);
  await releaseHold();
  const end = await eventOf(resumed.client_session_id, 'diag:end');
  assert.equal(end.status, 'completed', JSON.stringify(end));

  assert.deepEqual(linesOf(file), ['kill-line']);
  const streams = await streamsSince(from);
  const answers = streams.flatMap((s) => resultsFor(s, 'call-kill'));
  assert.equal(answers.length, 1, JSON.stringify(answers));
  assert.equal(answers[0].ok ?? false, false, JSON.stringify(answers[0]));
  assert.equal(answers[0].error_code, 'TOOL:IDEMPOTENCY_PENDING', JSON.stringify(answers[0]));
});

// After a restart the service sends a call's arguments as data on the reattached stream, lists
// the call as pending by reference, and then sends the same call again inline. Neither path may
// run a call the ledger holds as executed (answered with its result) or as executing (answered
// as pending).
test('a client killed between two commands: after the restart neither command runs again, whichever way it comes back', async () => {
  const doneFile = join(root, 'done.log');
  const heldFile = join(root, 'held.log');
  const done = { name: 'sh', args: ['-c', 'echo done-line >> done.log; echo finished'] };
  const held = appendAndWait('held.log', 'held-line', 'held.go');
  await script([
    { wait: 'skill_load' },
    capabilities('run-twice'),
    // No snapshot names the session before the calls: they run under the client's own id.
    grant('srv-twice', 'rt-twice-1'),
    toolCall('call-done', 'run_command', done),
    { wait: 'tool_result' },
    // Handled after the first call's outcome is recorded: frames are taken in order.
    { send: { text: { content: 'One done, one to go.' } } },
    toolCall('call-held', 'run_command', held),
    { wait: 'tool_result' },
  ]);
  const prompt = 'two commands, then crash';
  const { client_session_id: id } = await startLive(root, prompt);
  await approve(id, 'call-done');
  await approve(id, 'call-held');
  await until('the held line', () => linesOf(heldFile).length > 0);
  await until('the text in the history', async () => {
    const d = await recordOf(root, prompt);
    return d?.messages.some((m) => m.role === 'assistant' && m.content === 'One done, one to go.');
  });

  await stack.killAndRestart();
  writeFileSync(join(root, 'held.go'), '');
  const killed = await recordOf(root, prompt);

  const from = await streamCount();
  await script([
    { wait: 'skill_load' },
    capabilities('run-twice'),
    snapshot('srv-twice'),
    grant('srv-twice', 'rt-twice-2'),
    { hold: true },
    { end: { code: 'unavailable', message: 'service restarting' } },
  ]);
  const source = killed.session.serverSessionId || killed.session.id;
  const resumed = await stack.call(`${AGENT}.ResumeLiveSession`, source, root, 'go on', 'full', '', '', '');
  const client = resumed.client_session_id;
  await script([
    { wait: 'reattach_request' },
    grant('srv-twice', 'rt-twice-3', client),
    argsData('args-done', done),
    argsData('args-held', held),
    snapshot('srv-twice', [pendingCall('call-done', 'run_command', 'args-done', done),
      pendingCall('call-held', 'run_command', 'args-held', held)], client),
    { wait: 'tool_result' },
    { wait: 'tool_result' },
    toolCall('call-done', 'run_command', done),
    { wait: 'tool_result' },
    toolCall('call-held', 'run_command', held),
    { wait: 'tool_result' },
    ...endNormal,
  ]);
  await releaseHold();
  const end = await eventOf(client, 'diag:end');
  assert.equal(end.status, 'completed', JSON.stringify(end));

  assert.deepEqual(linesOf(doneFile), ['done-line']);
  assert.deepEqual(linesOf(heldFile), ['held-line']);
  const streams = await streamsSince(from);
  const answers = (callId) => streams.flatMap((s) => resultsFor(s, callId))
    .map((r) => [r.ok ?? false, r.error_code ?? '', (r.output ?? '').trim()]);
  assert.deepEqual(answers('call-done'), [[true, '', 'finished'], [true, '', 'finished']]);
  const pending = [false, 'TOOL:IDEMPOTENCY_PENDING', 'tool call already has a non-replayable ledger state'];
  assert.deepEqual(answers('call-held'), [pending, pending]);
});

// The service goes on with its run in a new session of the same project after a restart: a
// command the killed client ran, in a session the service named only by its grant, is answered
// from the ledger, however it comes back, and the user is not asked for it again.
test('a client killed after a command: a new session of the same run neither asks for it nor runs it again', async () => {
  const file = join(root, 'again.log');
  const command = { name: 'sh', args: ['-c', 'echo again-line >> again.log; echo ran'] };
  await script([
    { wait: 'skill_load' },
    capabilities('run-again'),
    grant('srv-again', 'rt-again-1'),
    toolCall('call-again', 'run_command', command),
    { wait: 'tool_result' },
    // Handled after the call's outcome is recorded: frames are taken in order.
    { send: { text: { content: 'The command ran.' } } },
  ]);
  const prompt = 'one command, then crash';
  const { client_session_id: id } = await startLive(root, prompt);
  await approve(id, 'call-again');
  await until('the text in the history', async () => {
    const d = await recordOf(root, prompt);
    return d?.messages.some((m) => m.role === 'assistant' && m.content === 'The command ran.');
  });
  await stack.killAndRestart();

  const from = await streamCount();
  await script([
    { wait: 'skill_load' },
    capabilities('run-again'),
    grant('srv-again', 'rt-again-2'),
    argsData('args-again', command),
    snapshot('srv-again', [pendingCall('call-again', 'run_command', 'args-again', command)]),
    { wait: 'tool_result' },
    toolCall('call-again', 'run_command', command),
    { wait: 'tool_result' },
    ...endNormal,
  ]);
  const { client_session_id: again } = await startLive(root, 'go on with the run');
  const end = await eventOf(again, 'diag:end');
  assert.equal(end.status, 'completed', JSON.stringify(end));
  assert.deepEqual(eventsOf(again, 'diag:authz'), []);
  assert.deepEqual(linesOf(file), ['again-line']);
  const answers = (await streamsSince(from)).flatMap((s) => resultsFor(s, 'call-again'))
    .map((r) => [r.ok ?? false, r.error_code ?? '', (r.output ?? '').trim()]);
  assert.deepEqual(answers, [[true, '', 'ran'], [true, '', 'ran']]);
});

// A quit while a session runs a command: the session is cancelled and finished before the client
// goes (its history ends at the quit, not when the next start finds it left active), the command
// ends with it, and the client exits cleanly.
test('a client that quits while a command runs: the command ends, the session is ended as interrupted, the client exits cleanly', async () => {
  const pidFile = join(root, 'quit.pid');
  await script([
    { wait: 'skill_load' },
    capabilities('run-quit'),
    snapshot('srv-quit'),
    grant('srv-quit', 'rt-quit-1'),
    toolCall('call-quit', 'run_command', { name: 'sh', args: ['-c', 'echo $$ > quit.pid; while :; do sleep 0.05; done'] }),
    { wait: 'tool_result' },
  ]);
  const prompt = 'run until the client quits';
  const { client_session_id: id } = await startLive(root, prompt);
  await approve(id, 'call-quit');
  const pid = Number(await until('the command', () => existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim()));

  const { code, signal, at: exitedAt } = await stack.quitAndRestart();
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  const detail = await recordOf(root, prompt);
  assert.equal(detail?.session.status, 'interrupted', JSON.stringify(detail?.session));
  assert.ok(detail.session.endedAt > 0 && detail.session.endedAt <= exitedAt, JSON.stringify(detail.session));
});
