// The machine's status in a whole live session: the agent asks for the one-call snapshot of every
// probe, and nothing that identifies this machine or its user leaves with it or stays behind in
// what the client keeps of the session (the service's frames, the page's events, the history
// record, the database and the log).
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { hostname, networkInterfaces, userInfo } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { SVC, signedInStack } from './client.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const HISTORY = `${SVC}/historysvc.Service`;

let stack;
let root;
signedInStack({}, (s, r) => {
  stack = s;
  root = r;
});

const slurp = (path) => {
  try {
    return readFileSync(path, 'utf8').trim();
  } catch {
    return '';
  }
};
const words = (line) => line.trim().split(/\s+/);

// Every identifier of this machine and its user that the test can read.
function machineIdentifiers() {
  const ids = new Set();
  const add = (v) => {
    const s = String(v ?? '').trim();
    if (s) ids.add(s);
  };
  add(hostname());
  add(slurp('/etc/hostname'));
  const me = userInfo();
  add(me.username);
  add(me.homedir);
  for (const f of ['/etc/machine-id', '/var/lib/dbus/machine-id', '/proc/sys/kernel/random/boot_id']) add(slurp(f));
  for (const f of ['product_uuid', 'product_serial', 'board_serial', 'chassis_serial']) {
    const v = slurp(`/sys/class/dmi/id/${f}`);
    if (v.length >= 4 && !v.includes(' ')) add(v);
  }
  for (const [name, addrs] of Object.entries(networkInterfaces())) {
    // Interface names are identifiers only where someone chose them.
    if (name !== 'lo' && !name.startsWith('eth') && !name.startsWith('en')) add(name);
    for (const a of addrs) {
      if (a.internal) continue;
      add(a.address);
      if (a.mac && a.mac !== '00:00:00:00:00:00') {
        add(a.mac);
        add(a.mac.replaceAll(':', '-'));
        add(a.mac.replaceAll(':', ''));
      }
    }
  }
  // Gateways (written as a host word in network order) and the resolver's servers.
  for (const line of slurp('/proc/net/route').split('\n').slice(1)) {
    const gw = words(line)[2];
    if (!gw || gw === '00000000') continue;
    const n = parseInt(gw, 16);
    add([n & 255, (n >> 8) & 255, (n >> 16) & 255, n >>> 24].join('.'));
  }
  for (const line of slurp('/etc/resolv.conf').split('\n')) {
    const f = words(line);
    if (f[0] === 'nameserver' && f[1]) add(f[1]);
  }
  // Disks by name, and mount sources that name a device, a server or a path.
  try {
    for (const name of readdirSync('/sys/block')) add(name);
  } catch {
    // No sysfs here (a container may lack it): no disk names to look for.
  }
  for (const line of slurp('/proc/self/mountinfo').split('\n')) {
    const rest = line.split(' - ')[1];
    const source = rest ? words(rest)[1] : '';
    if (source && /[/:]/.test(source)) add(source);
  }
  return [...ids];
}

// The identifiers found in `text`: long ones anywhere, in any case; short ones (a host called
// "vm", a user called "root") only when `words` is set, as one of its whole words, where a
// substring would find them in words of the client's own prose.
function leaks(text, ids, words = null) {
  const lower = text.toLowerCase();
  const tokens = new Set((words ?? []).flatMap((w) => w.toLowerCase().split(/[^a-z0-9_]+/)));
  return ids.filter((id) => (id.length >= 6 ? lower.includes(id.toLowerCase()) : tokens.has(id.toLowerCase())));
}
// The string values of a document, at any depth.
const stringsOf = (v) => (typeof v === 'string' ? [v] : v && typeof v === 'object' ? Object.values(v).flatMap(stringsOf) : []);

test('the status snapshot has its twenty-nine items and nothing of it identifies the machine anywhere', async () => {
  await stack.control('/control/session/script', { steps: [
    { wait: 'skill_load' },
    { send: { tool_call: { call_id: 'status', tool: 'computer_status_snapshot', args_json: '{}' } } },
    { wait: 'tool_result' },
    { send: { text: { content: 'The machine looks healthy.' } } },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ] });
  const handle = await stack.call(`${AGENT}.StartLiveSession`, root, 'how is this computer', '', '', '');
  const id = handle.client_session_id;
  const end = await stack.log.waitFor('diag:end', (e) => e.client_session_id === id, 60_000);
  assert.equal(end.status, 'completed', JSON.stringify(end));

  // What the agent received: one document, every row once, its summary true to its rows.
  const stream = (await stack.control('/control/session/log')).streams.at(-1);
  const results = stream.frames.filter((f) => f.kind === 'tool_result').map((f) => f.body);
  assert.equal(results.length, 1);
  assert.equal(results[0].ok, true, JSON.stringify(results[0]));
  const doc = JSON.parse(results[0].output);
  assert.equal(doc.privacy, 'low_privacy_coarse_no_raw_identifiers');
  assert.equal(doc.snapshots.length, 29);
  const tools = doc.snapshots.map((s) => s.tool);
  assert.equal(new Set(tools).size, 29, tools.join(' '));
  assert.ok(tools.every((t) => /^[a-z_]+_snapshot$/.test(t)), tools.join(' '));
  for (const s of doc.snapshots) {
    assert.ok(s.ok ? typeof s.output === 'object' : s.error_code, JSON.stringify(s));
  }
  const ok = doc.snapshots.filter((s) => s.ok).length;
  assert.deepEqual(doc.summary, { total: 29, ok, failed: 29 - ok, truncated: doc.snapshots.filter((s) => s.truncated).length });
  // Machines differ, but the probes that read only what every Linux has answer on all of them.
  for (const t of ['host_snapshot', 'os_snapshot', 'cpu_snapshot', 'memory_snapshot', 'process_snapshot']) {
    assert.equal(doc.snapshots.find((s) => s.tool === t).ok, true, t);
  }

  // The session view saw the call finish, and the history keeps it.
  const done = stack.log.named('diag:tool').filter((e) => e.client_session_id === id && e.phase === 'completed');
  assert.deepEqual(done.map((e) => [e.call_id, e.ok]), [['status', true]]);
  const items = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
  assert.equal(items.length, 1, JSON.stringify(items));
  const detail = await stack.call(`${HISTORY}.GetSessionDetail`, items[0].id);
  assert.ok(detail.messages.some((m) => m.content === '[computer_status_snapshot OK]'), JSON.stringify(detail.messages));

  // No identifier in any of it: the frames the service got, every event the page got, the
  // record, and the files the client keeps (database, its journal and the log).
  const ids = machineIdentifiers();
  assert.ok(ids.length >= 3, ids.join(' '));
  const data = join(stack.home, 'appdata', 'Fenwyr');
  const kept = ['fenwyr.db', 'fenwyr.db-wal', join('logs', 'app.log')].map((f) => readFileSync(join(data, f), 'latin1'));
  const places = {
    frames: JSON.stringify(stream.frames),
    events: JSON.stringify(stack.log.events),
    record: JSON.stringify(detail),
    files: kept.join('\n'),
  };
  for (const [where, text] of Object.entries(places)) assert.deepEqual(leaks(text, ids), [], `identifiers in the ${where}`);
  const values = stringsOf(doc.snapshots.map((s) => s.output ?? {}));
  assert.ok(values.length > 50, `${values.length} values`);
  assert.deepEqual(leaks('', ids, values), [], 'short identifiers in the snapshot');
});
