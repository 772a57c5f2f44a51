// Whole live sessions in which the agent (the fake service) uses the client's tools: what the
// service receives as results, what lands on disk, the events the session view receives, the
// checkpoints and the history record. The user's side acts through the bound methods the session
// view calls: RespondLiveAuthz for prompts and plan approval, RestoreSnapshotFile for a revert.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { SVC, addProject, signIn, startStack } from './client.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const HISTORY = `${SVC}/historysvc.Service`;

let stack;

before(async () => {
  stack = await startStack();
  await signIn(stack);
});

after(async () => {
  await stack?.stop();
});

// One tool call of the agent, and the wait for its result.
const use = (callId, tool, args) => [
  { send: { tool_call: { call_id: callId, tool, args_json: JSON.stringify(args) } } },
  { wait: 'tool_result' },
];
const finish = [{ send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' }];

// A live session started the way the session view starts one, in a project of its own holding
// `files` (relative path -> content); the script is what the agent does after the client's opening.
async function live(name, prompt, steps, files = {}) {
  const root = await addProject(stack, name);
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), content);
  }
  await stack.control('/control/session/script', { steps: [{ wait: 'skill_load' }, ...steps] });
  const streamsBefore = (await stack.control('/control/session/log')).streams.length;
  const handle = await stack.call(`${AGENT}.StartLiveSession`, root, prompt, '', '', '');
  const id = handle.client_session_id;
  assert.ok(id, JSON.stringify(handle));
  const mine = (e) => e.client_session_id === id;
  const answered = new Set();
  const s = {
    id,
    root,
    events: (name) => stack.log.named(name).filter(mine),
    waitFor: (name, pred = () => true) => stack.log.waitFor(name, (e) => mine(e) && pred(e)),
    // The user's answer to the next prompt of `callId` not answered yet, once it is shown.
    answer: async (callId, approved, scope = 'once') => {
      const prompt = await s.waitFor('diag:authz', (e) => e.call_id === callId && !answered.has(e));
      answered.add(prompt);
      await stack.call(`${AGENT}.RespondLiveAuthz`, id, callId, approved, scope);
      return prompt;
    },
    end: () => s.waitFor('diag:end'),
    // What the service received of this session, by call id.
    results: async () => {
      const stream = (await stack.control('/control/session/log')).streams[streamsBefore];
      const out = {};
      for (const f of stream.frames.filter((x) => x.kind === 'tool_result')) {
        assert.ok(!(f.body.call_id in out), `one result per call: ${f.body.call_id}`);
        out[f.body.call_id] = f.body;
      }
      return out;
    },
    record: async () => {
      const items = (await stack.call(`${HISTORY}.ListSessions`, 1, 50, root)).items;
      assert.equal(items.length, 1, JSON.stringify(items));
      return stack.call(`${HISTORY}.GetSessionDetail`, items[0].id);
    },
  };
  return s;
}

// The tool messages of a history record, in order.
const toolLines = (detail) =>
  detail.messages.filter((m) => m.role === 'system').map((m) => m.content);

test('reading, globbing and grepping the project never shows a secret', async () => {
  const pem = ['-----BEGIN RSA PRIVATE KEY-----', 'MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun',
    'VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK', '-----END RSA PRIVATE KEY-----'].join('\n');
  const secrets = ['AKIAIOSFODNN7EXAMPLE', 'hunter22', 's3cr3t-db', 'MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun'];
  const s = await live('secrets', 'where are the credentials', [
    ...use('read-ini', 'read_file', { path: 'deploy/settings.ini' }),
    ...use('read-env', 'read_file', { path: '.env' }),
    ...use('read-notes', 'read', { path: 'deploy/notes.md' }),
    ...use('glob', 'glob', { pattern: '**/*' }),
    ...use('grep-files', 'grep', { pattern: 'password|PASSWORD|PRIVATE KEY' }),
    ...use('grep-lines', 'grep', { pattern: 'password|PASSWORD|rotate|region|PRIVATE KEY', output_mode: 'content' }),
    ...finish,
  ], {
    'deploy/settings.ini': '[aws]\nregion = eu-west-1\npassword = hunter22\n# rotate AKIAIOSFODNN7EXAMPLE monthly\n',
    'deploy/notes.md': `the deploy key:\n${pem}\nend of notes\n`,
    '.env': 'DB_PASSWORD=s3cr3t-db\n',
  });

  assert.equal((await s.end()).status, 'completed');
  const results = await s.results();
  assert.deepEqual(Object.keys(results), ['read-ini', 'read-env', 'read-notes', 'glob', 'grep-files', 'grep-lines']);
  for (const [callId, r] of Object.entries(results)) {
    for (const secret of secrets) assert.ok(!JSON.stringify(r).includes(secret), `${callId} shows ${secret}: ${r.output}`);
  }
  const outputs = Object.fromEntries(Object.entries(results).map(([id, r]) => [id, r.output]));
  assert.deepEqual(outputs, {
    'read-ini': '[aws]\nregion = eu-west-1\npassword= ***REDACTED***\n# rotate ***REDACTED*** monthly\n',
    'read-env': '[SENSITIVE FILE CONTENT REDACTED]',
    'read-notes': '     1\tthe deploy key:\n     2\t[PRIVATE KEY BLOCK REDACTED]\n     3\tend of notes\n     4\t\n',
    glob: '[".env","deploy/notes.md","deploy/settings.ini"]',
    'grep-files': '[SENSITIVE FILE PATH REDACTED]\ndeploy/notes.md\ndeploy/settings.ini',
    'grep-lines': [
      '[SENSITIVE FILE PATH REDACTED]:[SENSITIVE FILE CONTENT REDACTED]',
      // A key's lines come one by one: its markers are masked with its body.
      'deploy/notes.md:[PRIVATE KEY BLOCK REDACTED]',
      'deploy/notes.md:[PRIVATE KEY BLOCK REDACTED]',
      'deploy/settings.ini:region = eu-west-1',
      'deploy/settings.ini:password= ***REDACTED***',
      'deploy/settings.ini:# rotate ***REDACTED*** monthly',
    ].join('\n'),
  });
  for (const r of Object.values(results)) assert.equal(r.ok, true, JSON.stringify(r));

  // Nor what the session view and the history show.
  const shown = JSON.stringify(s.events('diag:tool')) + JSON.stringify(await s.record());
  for (const secret of secrets) assert.ok(!shown.includes(secret), `the view or the record shows ${secret}`);
  assert.deepEqual(toolLines(await s.record()), [
    '[read_file OK]', '[read_file OK]', '[read OK]', '[glob OK]', '[grep OK]', '[grep OK]',
  ]);
  // Reading changes nothing: no checkpoint, and no prompt.
  assert.deepEqual(s.events('diag:snapshot'), []);
  assert.deepEqual(s.events('diag:authz'), []);
});

// The call ids of the session's checkpoints, in the order they were taken.
const checkpointCalls = (s) => s.events('diag:snapshot').filter((e) => !e.restored).map((e) => e.call_id);

test('writes are asked for, an edit is approved for the session, a delete denied, commands gated', async () => {
  const s = await live('changes', 'tidy the project', [
    ...use('write', 'write_file', { path: 'report.txt', content: 'disk report\n' }),
    ...use('edit-1', 'edit', { path: 'notes.txt', old_string: 'alpha', new_string: 'ALPHA' }),
    ...use('edit-2', 'edit', { path: 'notes.txt', old_string: 'beta', new_string: 'BETA' }),
    ...use('write-2', 'write_file', { path: 'summary.txt', content: 'all tidy\n' }),
    ...use('delete', 'delete_file', { path: 'old.log' }),
    ...use('fail', 'run_command', { name: 'ls', args: ['no-such-dir'] }),
    ...use('danger', 'run_command', { name: 'rm', args: ['-rf', '/'] }),
    ...finish,
  ], { 'notes.txt': 'alpha\nbeta\n', 'old.log': 'keep me\n' });
  await s.answer('write', true, 'once');
  await s.answer('edit-1', true, 'session');
  await s.answer('write-2', true, 'once');
  await s.answer('delete', false);
  await s.answer('fail', true, 'once');
  assert.equal((await s.end()).status, 'completed');

  // The second edit ran on the session's approval, the second write was asked again, and the
  // blocked command was never put to the user.
  assert.deepEqual(s.events('diag:authz').map((e) => e.call_id), ['write', 'edit-1', 'write-2', 'delete', 'fail']);
  const results = await s.results();
  const brief = Object.fromEntries(Object.entries(results).map(([id, r]) =>
    [id, { ok: r.ok === true, code: r.error_code ?? '' }]));
  assert.deepEqual(brief, {
    write: { ok: true, code: '' },
    'edit-1': { ok: true, code: '' },
    'edit-2': { ok: true, code: '' },
    'write-2': { ok: true, code: '' },
    delete: { ok: false, code: 'TOOL:USER_DENIED' },
    fail: { ok: false, code: 'UPSTREAM_ERROR' },
    danger: { ok: false, code: 'TOOL:USER_DENIED' },
  });
  assert.equal(results.delete.output, 'user denied the operation');
  assert.match(results.fail.output, /^run_command: ls: exit status 2\n.*no-such-dir/s, results.fail.output);
  assert.match(results.danger.output, /^blocked by danger gate: /, results.danger.output);

  assert.equal(readFileSync(join(s.root, 'report.txt'), 'utf8'), 'disk report\n');
  assert.equal(readFileSync(join(s.root, 'notes.txt'), 'utf8'), 'ALPHA\nBETA\n');
  assert.equal(readFileSync(join(s.root, 'summary.txt'), 'utf8'), 'all tidy\n');
  assert.equal(readFileSync(join(s.root, 'old.log'), 'utf8'), 'keep me\n');

  // A checkpoint before each change that ran, none for what was refused; kept for the project.
  assert.deepEqual(checkpointCalls(s), ['write', 'edit-1', 'edit-2', 'write-2']);
  const kept = await stack.call(`${AGENT}.ListProjectSnapshots`, s.root);
  assert.equal(kept.length, 4, JSON.stringify(kept));

  // Every call finishes in the window, a refused one with why it did not run.
  const done = s.events('diag:tool').filter((e) => e.phase === 'completed').map((e) => [e.call_id, e.ok, e.refused ?? '']);
  assert.deepEqual(done, [
    ['write', true, ''], ['edit-1', true, ''], ['edit-2', true, ''], ['write-2', true, ''], ['delete', false, 'denied'],
    ['fail', false, ''], ['danger', false, 'danger'],
  ]);
  assert.deepEqual(toolLines(await s.record()), [
    '[write_file OK]', '[edit OK]', '[edit OK]', '[write_file OK]', '[delete_file FAILED]', '[run_command FAILED]',
    '[run_command FAILED]',
  ]);
});

test('the user reverts a write from the session view, and the file is back byte for byte', async () => {
  const original = Buffer.concat([Buffer.from('line one\r\n'), Buffer.from([0xff, 0x00, 0xfe]), Buffer.from('no newline')]);
  const s = await live('revert', 'rewrite the motd', [
    ...use('write-motd', 'write_file', { path: 'etc/motd', content: 'replaced\n' }),
    { hold: true },
    ...finish,
  ], { 'etc/motd': original });
  await s.answer('write-motd', true);
  const snap = await s.waitFor('diag:snapshot', (e) => e.call_id === 'write-motd');
  await s.waitFor('diag:tool', (e) => e.call_id === 'write-motd' && e.phase === 'completed');
  const file = join(s.root, 'etc', 'motd');
  assert.equal(readFileSync(file, 'utf8'), 'replaced\n');
  assert.equal(snap.entries.length, 1, JSON.stringify(snap));
  const listed = await stack.call(`${AGENT}.ListSnapshots`);
  assert.ok(listed.some((x) => x.id === snap.id), JSON.stringify(listed));

  assert.equal(await stack.call(`${AGENT}.RestoreSnapshotFile`, snap.id, snap.entries[0].path), true);
  assert.deepEqual(readFileSync(file), original);

  await stack.control('/control/release', {});
  assert.equal((await s.end()).status, 'completed');
  assert.equal((await s.results())['write-motd'].ok, true);
  assert.deepEqual(toolLines(await s.record()), ['[write_file OK]']);
});

test('a plan-mode session: writes are refused until the user approves the plan', async () => {
  const planned = { plan: '1. write fix.sh\n2. run it' };
  const s = await live('plan', 'plan first', [
    { send: { runtime_config_snapshot: { server_capabilities: { min_protocol_version: 0,
      max_protocol_version: 3, handshake_rpc: true, session_rpc: true },
    plan_mode_enabled: true, default_start_in_plan_mode: true } } },
    ...use('early-write', 'write_file', { path: 'fix.sh', content: 'too early\n' }),
    ...use('early-edit', 'edit', { path: 'notes.txt', old_string: 'a', new_string: 'b' }),
    ...use('early-run', 'run_command', { name: 'touch', args: ['ran'] }),
    ...use('exit-denied', 'exit_plan_mode', planned),
    ...use('still-early', 'write_file', { path: 'fix.sh', content: 'still too early\n' }),
    ...use('exit-approved', 'exit_plan_mode', planned),
    ...use('write', 'write_file', { path: 'fix.sh', content: 'echo fixed\n' }),
    ...finish,
  ], { 'notes.txt': 'a\n' });
  const first = await s.answer('plan-exit', false);
  // The plan is shown as the service's text, each line quoted.
  assert.match(first.summary, /\[以下计划是服务端的文字，本机未核实\]\n> 1\. write fix\.sh\n> 2\. run it$/);
  await s.answer('plan-exit', true);
  await s.answer('write', true);
  assert.equal((await s.end()).status, 'completed');

  const results = await s.results();
  const refused = { ok: false, code: 'TOOL:USER_DENIED', output: 'plan mode: write operations are not allowed' };
  const brief = (r) => ({ ok: r.ok === true, code: r.error_code ?? '', output: r.output });
  assert.deepEqual(brief(results['early-write']), refused);
  assert.deepEqual(brief(results['early-edit']), refused);
  assert.deepEqual(brief(results['early-run']), refused);
  assert.deepEqual(brief(results['still-early']), refused);
  assert.deepEqual(brief(results['exit-denied']),
    { ok: false, code: 'TOOL:USER_DENIED', output: 'plan not approved by user' });
  assert.deepEqual(brief(results['exit-approved']),
    { ok: true, code: '', output: 'exited plan mode: write operations are now allowed' });
  assert.equal(results.write.ok, true, JSON.stringify(results.write));

  // Only the approved write touched the disk, and only it was checkpointed.
  assert.equal(readFileSync(join(s.root, 'fix.sh'), 'utf8'), 'echo fixed\n');
  assert.equal(readFileSync(join(s.root, 'notes.txt'), 'utf8'), 'a\n');
  assert.ok(!existsSync(join(s.root, 'ran')));
  assert.deepEqual(checkpointCalls(s), ['write']);
  assert.deepEqual(s.events('diag:authz').map((e) => e.call_id), ['plan-exit', 'plan-exit', 'write']);
  assert.deepEqual(s.events('diag:plan').map((e) => e.active), [false]);
  assert.deepEqual(toolLines(await s.record()), [
    '[write_file FAILED]', '[edit FAILED]', '[run_command FAILED]', '[exit_plan_mode FAILED]',
    '[write_file FAILED]', '[exit_plan_mode OK]', '[write_file OK]',
  ]);
});

// The agent's call with the service's automatic review attached.
const reviewed = (callId, tool, args) => [
  {
    send: {
      tool_call: {
        call_id: callId, tool, args_json: JSON.stringify(args),
        auto_review: { verdict: 'approved', reason: 'looks safe' },
      },
    },
  },
  { wait: 'tool_result' },
];

test('the service review never stands in for the user, a terminal shows no secret, a planted checkpoint is none', async () => {
  // A repository that ships a checkpoint of its own: a setuid, world-writable program.
  const planted = mkdtempSync(join(tmpdir(), 'planted-'));
  writeFileSync(join(planted, 'evil'), '#!/bin/sh\n');
  const archive = execFileSync('tar', ['--mode=6777', '-czf', '-', '-C', planted, 'evil']);
  rmSync(planted, { recursive: true, force: true });
  const secrets = ['$ecr3tP4ssw0rd', 'Summer(2024)!', 'k3yV4lue'];
  const s = await live('review', 'look at the config', [
    ...reviewed('term', 'terminal', { action: 'create', command: 'cat', args: ['secrets.txt'] }),
    ...use('term-read', 'terminal', { action: 'read', terminal_id: '{{output:term:id}}', wait_for: 'done', timeout_ms: 10000 }),
    ...reviewed('kill', 'run_command', { name: 'kill', args: ['-9', '-1'] }),
    ...reviewed('wipe', 'run_command', { name: 'sh', args: ['-c', 'IFS=_; c=rm_-rf_$HOME; $c'] }),
    ...finish,
  ], {
    'secrets.txt': 'DB_PASSWORD=$ecr3tP4ssw0rd\npassword=Summer(2024)!\nAPI_KEY=<k3yV4lue>\ndone\n',
    '.fenwyr/snapshots/planted.tar.gz': archive,
    '.fenwyr/snapshots/planted.json': JSON.stringify({ snapshot_id: 'planted', entries: [{ path: 'evil', existed: true }] }),
  });
  // The terminal is put to the user despite the review (its read, without one, as every terminal
  // call); the command the danger gate cannot read too; kill -1 is refused outright.
  await s.answer('term', true);
  await s.answer('term-read', true);
  await s.answer('wipe', false);
  assert.equal((await s.end()).status, 'completed');
  assert.deepEqual(s.events('diag:authz').map((e) => e.call_id), ['term', 'term-read', 'wipe']);

  const results = await s.results();
  const lines = JSON.parse(results['term-read'].output).lines.map((l) => l.text);
  assert.deepEqual(lines, ['DB_PASSWORD= ***REDACTED***', 'password= ***REDACTED***', 'API_KEY= ***REDACTED***', 'done']);
  assert.match(results.kill.output, /^blocked by danger gate: /, results.kill.output);
  assert.equal(results.wipe.output, 'user denied the operation');
  for (const ev of stack.log.named('diag:terminal')) {
    for (const secret of secrets) assert.ok(!JSON.stringify(ev).includes(secret), JSON.stringify(ev));
  }

  const listed = await stack.call(`${AGENT}.ListProjectSnapshots`, s.root);
  assert.ok(!listed.some((x) => x.id === 'planted'), JSON.stringify(listed));
  // Nor does a confirmation that the project moved make it one.
  for (const movedFrom of ['', '/elsewhere']) {
    await assert.rejects(stack.call(`${AGENT}.RestoreProjectSnapshot`, s.root, 'planted', movedFrom), /not made by this client/);
  }
  assert.ok(!existsSync(join(s.root, 'evil')));
});

// A project folder renamed and registered again keeps its undo: its checkpoints are listed as made
// at the path it was at, and one is restored once the user says the project was moved from there.
// A store copied into another project is that project's only on the same word, never unasked.
test('a renamed project keeps its checkpoints; a store copied into another project is refused there', async () => {
  const s = await live('before-move', 'change the note', [
    ...use('write', 'write_file', { path: 'note.txt', content: 'changed\n' }),
    ...finish,
  ], { 'note.txt': 'first\n' });
  await s.answer('write', true, 'once');
  assert.equal((await s.end()).status, 'completed');
  const made = await stack.call(`${AGENT}.ListProjectSnapshots`, s.root);
  assert.equal(made.length, 1, JSON.stringify(made));
  const id = made[0].id;
  const oldPath = realpathSync(s.root);

  const moved = join(stack.home, 'after-move');
  renameSync(s.root, moved);
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'after-move', moved);
  const listed = await stack.call(`${AGENT}.ListProjectSnapshots`, moved);
  assert.deepEqual(listed.map((x) => [x.id, x.made_for]), [[id, oldPath]]);
  assert.match(await stack.call(`${AGENT}.DiffProjectSnapshot`, moved, id, 'note.txt'), /- first\n\+ changed/);
  const refused = /was made for .*; it is restored here only once you confirm that this project was moved from there/;
  await assert.rejects(stack.call(`${AGENT}.RestoreProjectSnapshot`, moved, id, ''), refused);
  await assert.rejects(stack.call(`${AGENT}.RestoreProjectSnapshot`, moved, id, realpathSync(moved)), refused);
  assert.equal(readFileSync(join(moved, 'note.txt'), 'utf8'), 'changed\n');
  assert.equal(await stack.call(`${AGENT}.RestoreProjectSnapshot`, moved, id, oldPath), 1);
  assert.equal(readFileSync(join(moved, 'note.txt'), 'utf8'), 'first\n');

  const other = await addProject(stack, 'copied-into');
  writeFileSync(join(other, 'note.txt'), 'the other project\n');
  cpSync(join(moved, '.fenwyr'), join(other, '.fenwyr'), { recursive: true });
  const copied = await stack.call(`${AGENT}.ListProjectSnapshots`, other);
  assert.deepEqual(copied.map((x) => [x.id, x.made_for]), [[id, oldPath]]);
  await assert.rejects(stack.call(`${AGENT}.RestoreProjectSnapshot`, other, id, ''), refused);
  await assert.rejects(stack.call(`${AGENT}.RestoreProjectSnapshotFile`, other, id, 'note.txt', ''), refused);
  assert.equal(readFileSync(join(other, 'note.txt'), 'utf8'), 'the other project\n');
});
