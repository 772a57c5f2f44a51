// A self-update in the running client: a 0.9.0 build signed up to a key made here, offered 1.0.0
// by the service's directive over a loopback feed, downloads only what it lacks, holds the restart
// while a session runs, and once nothing runs becomes 1.0.0 in the same process, its bridge back.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { SVC, addProject, signIn, startStack } from './client.mjs';
import { until } from './processes.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const UPDATES = `${SVC}/updatersvc.Service`;
const MARK = 'fenwyr-update-test-version:';
const URL_LINE = /^Fenwyr interface: (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/;

let dir;
let feed;
let feedPort;
let front;
let stack;
let root;
let old;
let release;

// The build with its version text changed: the same file but for those five bytes.
function withVersion(bytes, from, to) {
  const at = bytes.indexOf(MARK + from);
  assert.ok(at >= 0 && bytes.indexOf(MARK + from, at + 1) < 0, 'the version text occurs once');
  const out = Buffer.from(bytes);
  out.write(MARK + to, at, 'latin1');
  return out;
}

// One loopback address for the service as the client sees it: its calls (HTTP/2) go to the fake
// service, the feed's downloads (HTTP/1.1) to the feed server.
async function frontFor(rpcPort, feedPort) {
  const server = net.createServer((socket) => {
    socket.once('data', (first) => {
      const port = first.toString('latin1', 0, 3) === 'PRI' ? rpcPort : feedPort;
      const upstream = net.connect(port, '127.0.0.1', () => {
        upstream.write(first);
        socket.pipe(upstream).pipe(socket);
      });
      const close = () => { socket.destroy(); upstream.destroy(); };
      upstream.on('error', close);
      socket.on('error', close);
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'fenwyr-update-e2e-'));
  const key = join(dir, 'key.pem');
  const pub = join(dir, 'key.pub.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
  execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-out', pub]);

  // The installed client lives in a folder of its own, which the update rewrites.
  mkdirSync(join(dir, 'app'));
  mkdirSync(join(dir, 'release'));
  const installed = join(dir, 'app', 'fenwyr');
  copyFileSync(process.env.FENWYR_UPDATE_CLIENT, installed);
  chmodSync(installed, 0o755);
  old = readFileSync(installed);
  release = withVersion(old, '0.9.0', '1.0.0');
  writeFileSync(join(dir, 'release', 'fenwyr'), release, { mode: 0o755 });
  execFileSync(process.env.FENWYR_UPDATEFEED, ['--feed', join(dir, 'feed'), '--key', key,
    '--artifact', join(dir, 'release', 'fenwyr'), '--version', '1.0.0']);

  feed = spawn(process.execPath, [process.env.FENWYR_FEED_SERVER, join(dir, 'feed')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: feed.stdout }), 'line');
  feedPort = Number(/^PORT (\d+)$/.exec(line)[1]);

  stack = await startStack({
    client: installed,
    env: { FENWYR_TEST_UPDATE_KEY: pub },
    baseUrl: async (s) => {
      front = await frontFor(Number(new URL(s.peerUrl).port), feedPort);
      return `http://127.0.0.1:${front.address().port}`;
    },
  });
  await signIn(stack);
  root = await addProject(stack);
  // Offered from the first check of the next start on, as a service rolling out a release does.
  await stack.control('/control/update/directive', {
    enabled: true, updateAvailable: true, targetVersion: '1.0.0', autoDownload: true,
    autoRestartWhenIdle: true, revisionUnixMs: Date.now(),
  });
  await stack.quitAndRestart();
});

after(async () => {
  await stack?.stop();
  feed?.kill('SIGKILL');
  front?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('0.9.0 downloads 1.0.0, holds the restart while a session runs, then restarts into it', async () => {
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '0.9.0');

  // The check at start found 1.0.0 and fetched it on its own.
  const staged = await stack.log.waitFor('client:update:status', (s) => s.ready, 60_000);
  assert.deepEqual([staged.currentVersion, staged.targetVersion, staged.stagedVersion, staged.state],
    ['0.9.0', '1.0.0', '1.0.0', 'ready']);
  // Not the whole file: what the running one already holds was taken from it.
  const fetched = await (await fetch(`http://127.0.0.1:${feedPort}/__control/log`)).json();
  assert.ok(fetched.bodyBytes > 0 && fetched.bodyBytes < release.length / 2,
    `fetched ${fetched.bodyBytes} of ${release.length} bytes`);

  // A live session that runs until the test lets it end holds the restart, even on request.
  await stack.control('/control/session/script', { steps: [
    { send: { text: { content: 'looking' } } },
    { hold: true },
    { send: { end: { reason: 'REASON_NORMAL', message: 'done' } } },
    { end: 'ok' },
  ] });
  const { client_session_id: id } = await stack.call(`${AGENT}.StartLiveSession`, root, 'is the disk full?', '', '', '');
  await stack.log.waitFor('diag:text', (e) => e.client_session_id === id && e.content === 'looking');
  const held = await stack.call(`${UPDATES}.NotifyUserActivity`);
  assert.deepEqual([held.state, held.autoApplyBlockedReason], ['ready', 'diagnosis_session_running']);
  await assert.rejects(stack.call(`${UPDATES}.RestartNow`), /restart blocked: diagnosis_session_running/);
  assert.deepEqual(readFileSync(stack.clientPath), old);

  await stack.control('/control/release', {});
  await stack.log.waitFor('diag:end', (e) => e.client_session_id === id);
  await until('the session no longer holding the restart', async () =>
    (await stack.call(`${UPDATES}.NotifyUserActivity`)).autoApplyBlockedReason !== 'diagnosis_session_running');

  // The same process execs the new file and serves its interface again.
  const pid = stack.client.pid;
  const back = new Promise((resolve) => createInterface({ input: stack.client.stdout }).on('line', (l) => {
    const m = URL_LINE.exec(l.trim());
    if (m) resolve(m);
  }));
  // The event stream ends with the old image; the call may not see its answer either.
  stack.abort.abort();
  stack.call(`${UPDATES}.RestartNow`).catch(() => {});
  const [, origin, token] = await back;
  Object.assign(stack, { origin, token });
  assert.equal(stack.client.pid, pid);
  assert.equal(stack.client.exitCode, null);

  const now = await stack.call(`${UPDATES}.GetStatus`);
  assert.equal(now.currentVersion, '1.0.0');
  assert.deepEqual(readFileSync(stack.clientPath), release);
  assert.deepEqual(readFileSync(`${stack.clientPath}.old`), old);
  // And it tells the service so.
  await until('a directive request from 1.0.0', async () =>
    (await stack.control('/control/update/requests')).some((r) => r.currentVersion === '1.0.0'));
});
