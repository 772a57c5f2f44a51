// An MCP server in a whole live session: the SDK project's server-everything over stdio, added
// and connected the way the settings section does it, its tools called by the agent (the fake
// service) once the user approves them, the server killed in the middle of a call and reconnected.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { SVC, signedInStack } from './client.mjs';
import { until } from './processes.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const HISTORY = `${SVC}/historysvc.Service`;
const MCP = `${SVC}/mcpsvc.Service`;
const EVERYTHING = join(process.env.FENWYR_MCP_PEER_DIR ?? '',
  'node_modules/@modelcontextprotocol/server-everything/dist/index.js');

let stack;
let root;
signedInStack({}, (s, r) => {
  stack = s;
  root = r;
});

// The processes whose parent is `ppid` and whose arguments hold `arg`.
function childrenWith(ppid, arg) {
  const out = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) !== ppid || fields[0] === 'Z') continue;
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(arg)) out.push(Number(pid));
    } catch {
      // Gone while being read.
    }
  }
  return out;
}

// What the process has read so far (its pipes included), from /proc.
const bytesRead = (pid) => Number(/^rchar: (\d+)$/m.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

const use = (callId, tool, args) => [
  { send: { tool_call: { call_id: callId, tool, args_json: JSON.stringify(args) } } },
  { wait: 'tool_result' },
];

test('a server added from settings serves the agent after approval; killed in a call, it fails at once, the session goes on and a reconnect brings it back', async () => {
  const server = await stack.call(`${MCP}.CreateServer`, {
    name: 'everything', transport: 'stdio', enabled: true, command: process.execPath, args: [EVERYTHING, 'stdio'],
  });
  const statusEvent = `mcp:status:${server.id}`;
  await stack.call(`${MCP}.Connect`, server.id);
  const connected = await stack.log.waitFor(statusEvent, (e) => e.state === 'connected');
  assert.ok(connected.tools.some((t) => t.qualifiedName === 'mcp__everything__echo'), JSON.stringify(connected.tools));
  const [pid] = await until('the server process', () => childrenWith(stack.client.pid, EVERYTHING));

  writeFileSync(join(root, 'notes.txt'), 'the server was restarted at noon\n');
  await stack.control('/control/session/script', { steps: [
    { wait: 'skill_load' },
    ...use('echo-1', 'mcp__everything__echo', { message: 'hello from the agent' }),
    // Far longer than the test may take: only the server's end can finish it.
    ...use('long-1', 'mcp__everything__trigger-long-running-operation', { duration: 3600, steps: 3600 }),
    ...use('echo-2', 'mcp__everything__echo', { message: 'are you there' }),
    ...use('read-1', 'read_file', { path: 'notes.txt' }),
    { send: { text: { content: 'The server is gone; the notes say why.' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ] });
  const handle = await stack.call(`${AGENT}.StartLiveSession`, root, 'ask the server', '', '', '');
  const id = handle.client_session_id;
  const mine = (e) => e.client_session_id === id;
  const answer = async (callId) => {
    await stack.log.waitFor('diag:authz', (e) => mine(e) && e.call_id === callId);
    await stack.call(`${AGENT}.RespondLiveAuthz`, id, callId, true, 'once');
  };
  await answer('echo-1');
  await stack.log.waitFor('diag:tool', (e) => mine(e) && e.call_id === 'echo-1' && e.phase === 'completed');
  // Killed once the call has reached it: the server has read more of its input since the echo.
  const readSoFar = bytesRead(pid);
  await answer('long-1');
  await until('the call at the server', () => bytesRead(pid) > readSoFar);
  process.kill(pid, 'SIGKILL');

  // The call in flight ends with the server, not with its hour; the state says why.
  const failed = await stack.log.waitFor('diag:tool', (e) => mine(e) && e.call_id === 'long-1' && e.phase === 'completed');
  assert.deepEqual([failed.ok, failed.error_code], [false, 'MCP_CALL_FAILED']);
  const error = await stack.log.waitFor(statusEvent, (e) => e.state === 'error');
  assert.match(error.lastError, /^mcp: stdio server exited/);
  assert.equal(error.toolCount, 0);
  const [status] = await stack.call(`${MCP}.ListStatus`);
  assert.deepEqual([status.state, status.lastError], ['error', error.lastError]);

  // The session goes on: a call to the gone server is refused for what it is, before the user is
  // asked; a local tool works.
  const end = await stack.log.waitFor('diag:end', mine);
  assert.equal(end.status, 'completed', JSON.stringify(end));
  const stream = (await stack.control('/control/session/log')).streams.at(-1);
  const offered = stream.frames.find((f) => f.kind === 'start').body.available_tools.map((t) => t.name);
  assert.ok(offered.includes('mcp__everything__trigger-long-running-operation'), offered.join(' '));
  const results = Object.fromEntries(stream.frames.filter((f) => f.kind === 'tool_result')
    .map((f) => [f.body.call_id, [f.body.ok ?? false, f.body.error_code ?? '', f.body.output]]));
  assert.deepEqual(results, {
    'echo-1': [true, '', 'Echo: hello from the agent'],
    'long-1': [false, 'MCP_CALL_FAILED', error.lastError],
    'echo-2': [false, 'MCP_NOT_CONNECTED', 'MCP 服务器未连接: everything'],
    'read-1': [true, '', 'the server was restarted at noon\n'],
  });
  assert.ok(stack.log.named('diag:text').some((e) => mine(e) && e.content === 'The server is gone; the notes say why.'));
  // Each MCP call that could reach its server was put to the user; the local read was not.
  assert.deepEqual(stack.log.named('diag:authz').filter(mine).map((e) => e.call_id), ['echo-1', 'long-1']);
  const items = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  const detail = await stack.call(`${HISTORY}.GetSessionDetail`, items[0].id);
  assert.deepEqual(detail.messages.filter((m) => m.role === 'system').map((m) => m.content), [
    '[mcp__everything__echo OK]', '[mcp__everything__trigger-long-running-operation FAILED]',
    '[mcp__everything__echo FAILED]', '[read_file OK]',
  ]);

  // The user's reconnect brings the server back for the next session.
  await stack.call(`${MCP}.Reconnect`, server.id);
  await stack.log.waitFor(statusEvent, (e) => e.state === 'connected' && e.updatedAtMs > error.updatedAtMs);
  const [again] = await until('the new server process', () => childrenWith(stack.client.pid, EVERYTHING));
  assert.notEqual(again, pid);
  await stack.control('/control/session/script', { steps: [
    { wait: 'skill_load' },
    ...use('echo-3', 'mcp__everything__echo', { message: 'back again' }),
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ] });
  const next = (await stack.call(`${AGENT}.StartLiveSession`, root, 'ask the server again', '', '', '')).client_session_id;
  await stack.log.waitFor('diag:authz', (e) => e.client_session_id === next && e.call_id === 'echo-3');
  await stack.call(`${AGENT}.RespondLiveAuthz`, next, 'echo-3', true, 'once');
  assert.equal((await stack.log.waitFor('diag:end', (e) => e.client_session_id === next)).status, 'completed');
  const echoed = (await stack.control('/control/session/log')).streams.at(-1).frames
    .find((f) => f.kind === 'tool_result' && f.body.call_id === 'echo-3').body;
  assert.deepEqual([echoed.ok, echoed.output], [true, 'Echo: back again']);
});
