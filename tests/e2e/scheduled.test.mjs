// Scheduled runs of the real client against the fake service: the service hands out due runs,
// the client runs each as an unattended live session and reports its result. Each test checks
// what the service was told, the frames of the sessions it played and the events the interface
// received.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { SVC, addProject, signIn, startStack } from './client.mjs';
import { until } from './processes.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const SCHEDULED = `${SVC}/scheduledsvc.Service`;
const CRASHED = '客户端在执行期间异常退出（崩溃或被强制结束），本次运行已中止，不会重复执行';

let stack;
let root;

before(async () => {
  // Polls often, so a run queued by a test is claimed without waiting for a wake-up.
  stack = await startStack({ env: { FENWYR_SCHEDULED_POLL_INTERVAL_MS: 200 } });
  await signIn(stack);
  root = await addProject(stack);
});

after(async () => {
  await stack?.stop();
});

const scheduledLog = (s = stack) => s.control('/control/scheduled/log');
const sessionLog = (s = stack) => s.control('/control/session/log');
const due = (runs, s = stack) => s.control('/control/scheduled/due', { runs });
const script = (steps, s = stack) => s.control('/control/session/script', { steps });
const release = (s = stack) => s.control('/control/release', {});
// The accepted report of each run named, once every one of them has one.
async function reportsOf(ids, s = stack) {
  return until(`reports of ${ids.join(', ')}`, async () => {
    const log = await scheduledLog(s);
    const accepted = log.reports.filter((r) => r.accepted);
    return ids.every((id) => accepted.some((r) => r.run_id === id)) && log;
  });
}
const streamsWithPrompt = (log, prompt) =>
  log.streams.filter((s) => s.frames.some((f) => f.kind === 'start' && f.body.user_prompt === prompt));
const resultOf = (stream, callId) =>
  stream.frames.find((f) => f.kind === 'tool_result' && f.body.call_id === callId)?.body;
const status = (data) => ({ send: { text: { kind: 'system', content: JSON.stringify({ event: 'diag:status', data }) } } });
const toolCall = (callId, tool, args) => ({ send: { tool_call: { call_id: callId, tool, args_json: JSON.stringify(args) } } });
const endNormal = [{ send: { end: { reason: 'REASON_NORMAL', message: 'done' } } }, { end: 'ok' }];

test('a due run in a registered project runs a session with its tools and is reported with the session id', async () => {
  writeFileSync(join(root, 'app.log'), 'disk full at 03:00\n');
  const prompt = 'scheduled: look at the log';
  await script([
    { wait: 'skill_load' },
    status({ session_id: 'srv-sched-1' }),
    toolCall('read-1', 'read_file', { path: 'app.log' }),
    { wait: 'tool_result' },
    // Writing needs the user's approval under the default rules: nobody is there to give it.
    toolCall('write-1', 'write_file', { path: 'notes.txt', content: 'rotated' }),
    { wait: 'tool_result' },
    toolCall('ask-1', 'ask_user_question', { questions: [{ question: 'Rotate the logs?', options: ['yes', 'no'] }] }),
    { wait: 'tool_result' },
    { send: { text: { content: 'The log is full; rotation needs your approval.' } } },
    ...endNormal,
  ]);
  const { ids: [id] } = await due([{ project_root: root, user_prompt: prompt, model_family: 'standard' }]);

  const log = await reportsOf([id]);
  const report = log.reports.find((r) => r.run_id === id);
  // The write was refused for want of someone to approve it: the run says so.
  assert.deepEqual({ ...report }, { run_id: id, success: true, session_id: 'srv-sched-1',
    error: '1 个步骤被拒绝：需要人工批准，无人值守时不会自动通过', accepted: true });
  assert.equal(log.runs.find((r) => r.id === id).status, 'success');

  const [stream] = streamsWithPrompt(await sessionLog(), prompt);
  const start = stream.frames.find((f) => f.kind === 'start').body;
  assert.equal(start.project_root, root);
  assert.equal(resultOf(stream, 'read-1').ok, true);
  assert.match(resultOf(stream, 'read-1').output, /disk full at 03:00/);
  const write = resultOf(stream, 'write-1');
  assert.equal(write.ok ?? false, false);
  assert.match(write.output, /unattended scheduled run/);
  assert.equal(existsSync(join(root, 'notes.txt')), false, 'nothing was written');
  const ask = resultOf(stream, 'ask-1');
  assert.equal(ask.ok ?? false, false);
  assert.match(ask.output, /unattended scheduled run/);

  // The refusal is on the session's record; no approval was ever put to the user.
  const cancels = stack.log.named('diag:authz_cancel').filter((e) => e.call_id === 'write-1');
  assert.equal(cancels.length, 1, JSON.stringify(stack.log.named('diag:authz_cancel')));
  assert.equal(cancels[0].reason, 'unattended');
  assert.equal(stack.log.named('diag:authz').filter((e) => e.call_id === 'write-1').length, 0);
  assert.ok(stack.log.named('diag:ask').length === 0, 'no question was shown');
});

test('a run for a folder that is not a registered project is refused and nothing runs', async () => {
  const stranger = join(stack.home, 'not-a-project');
  mkdirSync(stranger, { recursive: true });
  const sessionsBefore = (await sessionLog()).streams.length;
  const { ids } = await due([
    { project_root: stranger, user_prompt: 'scheduled: clean up' },
    { project_root: join(root, '..', 'project', '..', 'not-a-project'), user_prompt: 'scheduled: clean up' },
    { project_root: '/etc', user_prompt: 'scheduled: clean up' },
  ]);
  const log = await reportsOf(ids);
  for (const id of ids) {
    const r = log.reports.find((x) => x.run_id === id);
    assert.equal(r.success, false, JSON.stringify(r));
    assert.equal(r.session_id, '');
    assert.equal(r.error, '发起会话失败: agentsvc: project root is not a registered project', JSON.stringify(r));
  }
  assert.equal((await sessionLog()).streams.length, sessionsBefore, 'no session was opened');
  const live = await stack.call(`${AGENT}.ListLiveSessions`);
  assert.ok(!live.some((s) => s.project_root === stranger), JSON.stringify(live));
});

test('three due runs run side by side; a fourth waits until they are reported', async () => {
  const prompts = ['side-1', 'side-2', 'side-3', 'side-4'];
  for (let i = 0; i < prompts.length; i++) {
    await script([{ wait: 'skill_load' }, status({ session_id: 'srv-{{prompt}}' }), { hold: true }, ...endNormal]);
  }
  const claimsBefore = (await scheduledLog()).claims.length;
  const { ids } = await due(prompts.map((p) => ({ project_root: root, user_prompt: p })));

  // Three sessions are open at once and wait; the fourth run is still with the service.
  const heldOpen = async () => (await sessionLog()).streams.filter((s) => s.outcome === 'open' &&
    prompts.slice(0, 3).some((p) => streamsWithPrompt({ streams: [s] }, p).length > 0)).length;
  await until('three sessions open', async () => (await heldOpen()) === 3);
  let log = await scheduledLog();
  assert.equal(log.runs.find((r) => r.id === ids[3]).status, 'pending');
  // A hold is let go only once its script has reached it.
  let released = 0;
  await until('the three sessions let go', async () => (released += (await release()).released) >= 3);
  await until('the fourth session let go', async () => (released += (await release()).released) >= 4);

  log = await reportsOf(ids);
  for (const [i, id] of ids.entries()) {
    const r = log.reports.find((x) => x.run_id === id && x.accepted);
    assert.equal(r.success, true, JSON.stringify(r));
    assert.equal(r.session_id, `srv-${prompts[i]}`);
  }
  const claims = log.claims.slice(claimsBefore);
  assert.ok(claims.every((c) => c.max === 3 && c.run_ids.length <= 3), JSON.stringify(claims));
  assert.ok(claims.every((c) => c.running_before === 0), `a claim came while runs were under way: ${JSON.stringify(claims)}`);
  assert.deepEqual(claims.filter((c) => c.run_ids.length > 0).map((c) => c.run_ids), [ids.slice(0, 3), [ids[3]]]);
});

// The processes whose group is `pgid`, from /proc.
function groupMembers(pgid) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      // The fields after the command's parenthesis: state, ppid, pgrp.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') out.push(Number(pid));
    } catch {
      // Gone while being read.
    }
  }
  return out;
}
// The process group of the process whose arguments are exactly `argv`, once it runs.
const groupOf = (argv) => until(`a process ${argv.join(' ')}`, () => {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8') !== `${argv.join('\0')}\0`) continue;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
    } catch {
      // Gone while being read.
    }
  }
  return 0;
});

test('a run past its limit is stopped with its command and terminal, then reported', async () => {
  const short = await startStack({ env: { FENWYR_SCHEDULED_RUN_LIMIT_MS: 2000, FENWYR_SCHEDULED_POLL_INTERVAL_MS: 200 } });
  try {
    await signIn(short);
    const project = await addProject(short, 'limited');
    // The user's rules let commands run without asking.
    await short.call(`${AGENT}.SetAuthzPolicy`, 'never', {});
    const terminalArgv = ['sleep', '7001.5'];
    const commandArgv = ['sleep', '7002.5'];
    await script([
      { wait: 'skill_load' },
      status({ session_id: 'srv-limited' }),
      toolCall('term-1', 'terminal', { action: 'create', command: terminalArgv[0], args: terminalArgv.slice(1), name: 'waiter' }),
      { wait: 'tool_result' },
      toolCall('cmd-1', 'run_command', { name: commandArgv[0], args: commandArgv.slice(1) }),
      { wait: 'tool_result' },
    ], short);
    await short.control('/control/config', { scheduledReport: 'hold' });
    const { ids: [id] } = await due([{ project_root: project, user_prompt: 'scheduled: wait for ever' }], short);

    const terminalGroup = await groupOf(terminalArgv);
    const commandGroup = await groupOf(commandArgv);
    // The report waits at the service: by then, nothing of the session may be left.
    await short.control(`/control/wait?call=ReportRunResult&count=1`);
    assert.deepEqual(groupMembers(commandGroup), [], 'the command is gone before the report');
    assert.deepEqual(groupMembers(terminalGroup), [], 'the terminal is gone before the report');
    await short.control('/control/config', { scheduledReport: 'ok' });
    await until('the report released', async () => (await release(short)).released > 0);

    const log = await reportsOf([id], short);
    const r = log.reports.find((x) => x.run_id === id);
    assert.equal(r.success, false);
    assert.equal(r.session_id, 'srv-limited');
    assert.match(r.error, /^执行超过 2s 上限被中止（会话及其工具已停止）: 等待会话结束被中止: context deadline exceeded$/);
    const live = await short.call(`${AGENT}.ListLiveSessions`);
    assert.ok(live.every((s) => !s.running), JSON.stringify(live));
  } finally {
    await short.stop();
  }
});

test('a clock that jumps forward and back starts no burst of runs', async () => {
  const timeFile = join(stack.home, 'faketime.rc');
  writeFileSync(timeFile, '+0\n');
  const jumped = await startStack({ env: {
    LD_PRELOAD: '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1',
    FAKETIME_TIMESTAMP_FILE: timeFile,
    FAKETIME_NO_CACHE: '1',
    // Only the wall clock jumps, as when the user or the network sets it; waits keep real time.
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
    TZ: 'UTC',
    // No tick comes during the test: every poll here is the start's or a wake-up's.
    FENWYR_SCHEDULED_POLL_INTERVAL_MS: 3_600_000,
  } });
  try {
    // Tokens that outlive the jump: the test is about the poller, not about expiry.
    await jumped.control('/control/config', { accessTtl: 30 * 24 * 3600 });
    await signIn(jumped);
    // Nobody was signed in at the start: the sign-in is the poller's first claim.
    await until('the claim at sign-in', async () => (await scheduledLog(jumped)).claims.length === 1);
    const elsewhere = join(jumped.home, 'elsewhere');
    mkdirSync(elsewhere, { recursive: true });
    const task = await jumped.call(`${SCHEDULED}.UpsertScheduledTask`, {
      name: 'nightly', schedule_kind: 'interval', interval_seconds: 86_400, project_root: elsewhere,
      user_prompt: 'scheduled: check', model_family: 'standard', enabled: true,
    });
    // Many runs are due at once, as after a day the client was off.
    await due(Array.from({ length: 10 }, () => ({ project_root: elsewhere, user_prompt: 'scheduled: check' })), jumped);

    const day = 24 * 3600 * 1000;
    for (const [offset, want] of [['+1d', 3], ['-2d', 6]]) {
      writeFileSync(timeFile, `${offset}\n`);
      // The client's clock has moved: its time event names the other day.
      const shifted = new Date(Date.now() + (offset === '+1d' ? day : -2 * day)).getUTCDate();
      await until('the client seeing the jump', () => jumped.log.events.some((e) => e.name === 'time' &&
        new Date(e.data).getUTCDate() === shifted), 10_000);
      await jumped.call(`${SCHEDULED}.RunScheduledTaskNow`, task.id);
      await until(`${want} reports`, async () => (await scheduledLog(jumped)).reports.filter((r) => r.accepted).length >= want);
    }

    const log = await scheduledLog(jumped);
    const [atSignIn, ...woken] = log.claims;
    assert.deepEqual(atSignIn.run_ids, []);
    assert.equal(woken.length, 2, `one poll per wake-up, no more: ${JSON.stringify(log.claims)}`);
    for (const c of woken) {
      assert.equal(c.max, 3);
      assert.equal(c.run_ids.length, 3);
    }
    assert.equal(log.reports.length, 6, JSON.stringify(log.reports));
    assert.equal(new Set(log.reports.map((r) => r.run_id)).size, 6, 'each run reported once');
    assert.equal(log.runs.filter((r) => r.status === 'pending').length, 6);
    assert.equal((await sessionLog(jumped)).streams.length, 0);
  } finally {
    await jumped.stop();
  }
});

// Last: the client is killed again and again.
test('a client killed during its runs and started again, twenty times, runs none twice and reports each once', async () => {
  const prompts = Array.from({ length: 20 }, (_, i) => `scheduled: crash ${i + 1}`);
  const ids = [];
  for (const prompt of prompts) {
    await script([{ wait: 'skill_load' }, status({ session_id: 'srv-crash' }), { hold: true }]);
    const { ids: [id] } = await due([{ project_root: root, user_prompt: prompt }]);
    ids.push(id);
    await until(`the session of ${prompt}`, async () =>
      streamsWithPrompt(await sessionLog(), prompt).some((s) => s.frames.some((f) => f.kind === 'skill_load')));
    await stack.killAndRestart();
  }
  const log = await reportsOf(ids);
  const sessions = await sessionLog();
  for (const [i, id] of ids.entries()) {
    const reports = log.reports.filter((r) => r.run_id === id);
    assert.equal(reports.length, 1, `run ${id}: ${JSON.stringify(reports)}`);
    assert.deepEqual({ ...reports[0] }, { run_id: id, success: false, session_id: '', error: CRASHED, accepted: true });
    assert.equal(log.runs.find((r) => r.id === id).claims, 1);
    assert.equal(streamsWithPrompt(sessions, prompts[i]).length, 1, `${prompts[i]} ran once`);
  }
});
