// A scheduled task from its making to its run history: created over the bridge as the scheduled
// tasks page creates it, left to fall due at the service, claimed by the client on its own and run
// as an unattended session in its project; the run and the session are then where the user looks
// for them. A task whose folder is not a project here is refused when it falls due.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { SVC, signedInStack } from './client.mjs';
import { until } from './processes.mjs';

const HISTORY = `${SVC}/historysvc.Service`;
const SCHEDULED = `${SVC}/scheduledsvc.Service`;

let stack;
let root;
// Polls often, so a task that falls due is claimed without waiting for a wake-up.
signedInStack({ env: { FENWYR_SCHEDULED_POLL_INTERVAL_MS: 200 } }, (s, r) => {
  stack = s;
  root = r;
});

const scheduledLog = () => stack.control('/control/scheduled/log');
const task = (name, projectRoot, prompt) => stack.call(`${SCHEDULED}.UpsertScheduledTask`, {
  name, schedule_kind: 'interval', interval_seconds: 3600, project_root: projectRoot, user_prompt: prompt,
  model_family: 'standard', enabled: true,
});
// The run history of a task as the page shows it, once its latest run has a result.
const finishedRuns = (id) => until(`a finished run of ${id}`, async () => {
  const page = await stack.call(`${SCHEDULED}.ListScheduledTaskRuns`, id, 1, 20);
  return page.runs.length > 0 && page.runs.every((r) => r.status === 'success' || r.status === 'failed') && page;
});

test('a task made over the bridge runs unattended when due, in its project, and its run and session are in the history', async () => {
  writeFileSync(join(root, 'app.log'), 'disk 97% full\n');
  await stack.control('/control/session/script', { steps: [
    { wait: 'skill_load' },
    { send: { text: { kind: 'system', content: JSON.stringify({ event: 'diag:status', data: { session_id: 'srv-task-1' } }) } } },
    { send: { tool_call: { call_id: 'read-1', tool: 'read_file', args_json: '{"path":"app.log"}' } } },
    { wait: 'tool_result' },
    { send: { text: { content: 'The disk is nearly full.' } } },
    { send: { end: { reason: 'REASON_NORMAL', message: 'done' } } },
    { end: 'ok' },
  ] });
  const made = await task('Disk check', root, 'scheduled: check the disk');
  const [listed] = await stack.call(`${SCHEDULED}.ListScheduledTasks`);
  assert.deepEqual([listed.id, listed.project_root, listed.enabled], [made.id, root, true]);
  // Not due yet: an hour away, and nothing is run for it.
  assert.ok(made.next_run_at_unix_ms > Date.now() + 3_000_000, JSON.stringify(made));
  assert.equal((await scheduledLog()).runs.length, 0);

  await stack.control('/control/scheduled/make-due', { task_id: made.id });
  const { runs } = await finishedRuns(made.id);
  assert.equal(runs.length, 1, JSON.stringify(runs));
  assert.deepEqual([runs[0].status, runs[0].session_id, runs[0].error, runs[0].triggered_manually],
    ['success', 'srv-task-1', '', false]);
  const report = (await scheduledLog()).reports.find((r) => r.run_id === runs[0].id);
  assert.deepEqual([report.success, report.accepted], [true, true]);

  // The session ran in the task's project, by itself, and is in the history like any other.
  const stream = (await stack.control('/control/session/log')).streams.at(-1);
  const start = stream.frames.find((f) => f.kind === 'start').body;
  assert.deepEqual([start.project_root, start.user_prompt], [root, 'scheduled: check the disk']);
  assert.equal(stream.frames.find((f) => f.kind === 'tool_result').body.output, 'disk 97% full\n');
  assert.deepEqual(stack.log.named('diag:authz'), [], 'nobody was asked');
  const sessions = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  assert.deepEqual(sessions.map((x) => [x.id, x.status, x.prompt]), [['srv-task-1', 'completed', 'scheduled: check the disk']]);
  const detail = await stack.call(`${HISTORY}.GetSessionDetail`, runs[0].session_id);
  assert.deepEqual(detail.messages.map((m) => [m.role, m.content]), [
    ['user', 'scheduled: check the disk'], ['system', '[read_file OK]'], ['assistant', 'The disk is nearly full.'],
  ]);
  // The task knows it ran, and runs again an interval later.
  const [later] = await stack.call(`${SCHEDULED}.ListScheduledTasks`);
  assert.ok(later.last_run_at_unix_ms >= runs[0].started_at_unix_ms, JSON.stringify(later));
  assert.ok(later.next_run_at_unix_ms > Date.now() + 3_000_000, JSON.stringify(later));
});

test('a task whose folder is not a project here is refused when due, and its failed run says why', async () => {
  const elsewhere = join(stack.home, 'elsewhere');
  mkdirSync(elsewhere, { recursive: true });
  const streams = (await stack.control('/control/session/log')).streams.length;
  const made = await task('Stray check', elsewhere, 'scheduled: look around');
  await stack.control('/control/scheduled/make-due', { task_id: made.id });
  const { runs } = await finishedRuns(made.id);
  assert.equal(runs.length, 1, JSON.stringify(runs));
  assert.deepEqual([runs[0].status, runs[0].session_id, runs[0].error],
    ['failed', '', '发起会话失败: agentsvc: project root is not a registered project']);
  assert.equal((await stack.control('/control/session/log')).streams.length, streams, 'no session was opened');
  assert.deepEqual((await stack.call(`${HISTORY}.ListSessions`, 1, 50, elsewhere)).items, []);
});
