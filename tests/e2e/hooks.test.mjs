// The user's hooks in a whole live session: a command on every tool call and a webhook to a
// loopback server at the session's end, both given the event with its credentials removed and
// both in the hooks' log; a hook that hangs is cut at its time-out and holds nothing up.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { SVC, signedInStack } from './client.mjs';
import { until } from './processes.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const HOOKS = `${SVC}/hooksvc.Service`;
const KEY = 'sk-live-4f9a2c7e1b8d3a6f5e0c9b2a';

let stack;
let root;
signedInStack({}, (s, r) => {
  stack = s;
  root = r;
});

// Whether a process with exactly these arguments runs, from /proc.
const running = (argv) => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).some((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8') === `${argv.join('\0')}\0`;
  } catch {
    return false;
  }
});

// A loopback webhook receiver: every request's body, in arrival order.
async function receiver() {
  const bodies = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      bodies.push({ method: req.method, type: req.headers['content-type'], body });
      res.writeHead(204).end();
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { bodies, url: `http://127.0.0.1:${server.address().port}/hook`, close: () => server.close() };
}

test('a command and a webhook hook fire without credentials and are logged; a hanging hook is cut and delays nothing', async () => {
  const web = await receiver();
  try {
    const lines = join(stack.home, 'pre-tool-calls.jsonl');
    const hook = async (fields) => {
      const made = await stack.call(`${HOOKS}.CreateHook`, { enabled: true, ...fields });
      await stack.call(`${HOOKS}.SetEnabled`, made.id, true);
      return made;
    };
    const pre = await hook({ name: 'log tool calls', event: 'pre_tool_call', action: 'command', command: `cat >> '${lines}'; echo >> '${lines}'` });
    const end = await hook({ name: 'tell the team', event: 'session_end', action: 'webhook', url: web.url });
    const cut = await hook({ name: 'stuck', event: 'pre_tool_call', action: 'command', command: 'sleep 600', timeoutMs: 1000 });
    const slow = await hook({ name: 'slow', event: 'session_start', action: 'command', command: 'sleep 601', timeoutMs: 60_000 });

    writeFileSync(join(root, 'notes.txt'), 'the disk is nearly full\n');
    await stack.control('/control/session/script', { steps: [
      { wait: 'skill_load' },
      { send: { tool_call: { call_id: 'read-1', tool: 'read_file', args_json: JSON.stringify({ path: 'notes.txt', api_key: KEY }) } } },
      { wait: 'tool_result' },
      // The service gives up with a message that quotes a credential.
      { end: { code: 'permission_denied', message: `upstream refused the request, api_key=${KEY}` } },
    ] });
    const id = (await stack.call(`${AGENT}.StartLiveSession`, root, `why is the disk full? token=${KEY}`, '', '', '')).client_session_id;
    await stack.log.waitFor('diag:end', (e) => e.client_session_id === id);
    // The session did not wait for its hooks: the slow one, started with it, runs on after its end.
    await until('the slow hook running', () => running(['sleep', '601']));
    assert.deepEqual(await stack.call(`${HOOKS}.ListExecutions`, slow.id, 10), []);

    const rows = await until('the three hooks logged', async () => {
      const all = await stack.call(`${HOOKS}.ListExecutions`, '', 100);
      return [pre, end, cut].every((h) => all.some((r) => r.hookId === h.id)) && all;
    });
    const row = (h) => rows.find((r) => r.hookId === h.id);
    assert.deepEqual([row(pre).success, row(pre).exitCode, row(pre).timedOut], [true, 0, false]);
    assert.deepEqual([row(end).success, row(end).httpStatus], [true, 204]);
    assert.deepEqual([row(cut).success, row(cut).timedOut, row(cut).errorMessage], [false, true, '执行超时（1s）已被终止']);
    // Cut at its second, not run out its ten minutes.
    assert.ok(row(cut).durationMs >= 1000 && row(cut).durationMs < 60_000, JSON.stringify(row(cut)));

    // What each hook was given: the event, the key's value masked.
    const [given] = readFileSync(lines, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(given.type, 'pre_tool_call');
    assert.deepEqual([given.payload.call_id, given.payload.tool], ['read-1', 'read_file']);
    assert.deepEqual(JSON.parse(given.payload.args_json), { path: 'notes.txt', api_key: '[REDACTED]' });
    assert.equal(web.bodies.length, 1);
    assert.deepEqual([web.bodies[0].method, web.bodies[0].type], ['POST', 'application/json']);
    const sent = JSON.parse(web.bodies[0].body);
    assert.equal(sent.type, 'session_end');
    assert.deepEqual([sent.payload.session_id, sent.payload.project_root, sent.payload.status],
      [given.payload.session_id, root, 'error']);
    assert.equal(sent.payload.error, 'permission_denied: upstream refused the request, api_key=***REDACTED***');
    for (const text of [readFileSync(lines, 'utf8'), web.bodies[0].body, JSON.stringify(rows)]) {
      assert.ok(!text.includes(KEY), `a credential reached a hook or its log: ${text}`);
    }

    // A run the service itself ends as failed reaches the end hook as failed, with its message.
    await stack.control('/control/session/script', { steps: [
      { wait: 'skill_load' },
      { send: { end: { reason: 'REASON_ERROR', message: 'the model gave up' } } },
    ] });
    const failedId = (await stack.call(`${AGENT}.StartLiveSession`, root, 'and now?', '', '', '')).client_session_id;
    await stack.log.waitFor('diag:end', (e) => e.client_session_id === failedId);
    await until('the second end posted', () => web.bodies.length === 2);
    const failed = JSON.parse(web.bodies[1].body).payload;
    assert.deepEqual([failed.status, failed.error], ['error', 'the model gave up']);
  } finally {
    web.close();
  }
});

// A quit while the user tests a hook that hangs: the run ends with the client, which exits cleanly
// (not held until the hook's time-out), and the test's run is in the log after the restart.
test('a hook under test when the client quits ends with it; the client exits cleanly and the run is logged', async () => {
  const pidFile = join(stack.home, 'tested-hook.pid');
  const made = await stack.call(`${HOOKS}.CreateHook`, {
    name: 'tested at quit', event: 'session_end', action: 'command', command: `echo $$ > '${pidFile}'; exec sleep 602`, timeoutMs: 60_000,
  });
  const testing = stack.call(`${HOOKS}.TestHook`, made.id).catch((err) => err);
  const pid = Number(await until('the tested hook', () => existsSync(pidFile) && readFileSync(pidFile, 'utf8').trim()));

  const { code, signal } = await stack.quitAndRestart();
  await testing;
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  const rows = await stack.call(`${HOOKS}.ListExecutions`, made.id, 10);
  assert.deepEqual(rows.map((r) => [r.manual, r.timedOut, r.success]), [[true, false, false]], JSON.stringify(rows));
});
