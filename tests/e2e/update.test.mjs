// A self-update in the running client: a 0.9.0 build signed up to a key made here, offered 1.0.0
// by the service's directive over a loopback feed, downloads only what it lacks, holds the restart
// while a session runs, and once nothing runs becomes 1.0.0 in the same process, its bridge back:
// on the user's request without a display, by itself on one once nobody has touched it for a while.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { SVC, addProject, signIn, startStack } from './client.mjs';
import { startClient, until, whenExited } from './processes.mjs';

const AGENT = `${SVC}/agentsvc.Service`;
const UPDATES = `${SVC}/updatersvc.Service`;
const MARK = 'fenwyr-update-test-version:';
const run = promisify(execFile);
// The interface's own browser driver, from the frontend's packages.
const { chromium } = createRequire(join(import.meta.dirname, '../../frontend/package.json'))('playwright-core');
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
      // What comes while the upstream connects waits in the socket: a flowing one would drop it.
      socket.pause();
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

// What a test set up, undone in reverse order after it.
function undoList(t) {
  const list = [];
  t.after(async () => {
    for (const undo of list.reverse()) await undo();
  });
  return (undo) => list.push(undo);
}

// A 0.9.0 client installed in a folder of its own (which the update rewrites), signed in with a
// project, and started again with 1.0.0 offered from the first check on, as a service rolling out
// a release does. `env` adds to the client's environment, `then` to that of the start offered it,
// `directive` to the directive; `drip` sends each chunk of the release at that many bytes a second.
async function offered(undoLater, { env = {}, then = {}, directive = {}, drip = 0 } = {}) {
  const u = { dir: mkdtempSync(join(tmpdir(), 'fenwyr-update-e2e-')) };
  undoLater(async () => {
    await u.stack?.stop();
    u.feed?.kill('SIGKILL');
    u.front?.close();
    rmSync(u.dir, { recursive: true, force: true });
  });
  const key = join(u.dir, 'key.pem');
  const pub = join(u.dir, 'key.pub.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
  execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-out', pub]);

  mkdirSync(join(u.dir, 'app'));
  mkdirSync(join(u.dir, 'release'));
  const installed = join(u.dir, 'app', 'fenwyr');
  copyFileSync(process.env.FENWYR_UPDATE_CLIENT, installed);
  chmodSync(installed, 0o755);
  u.old = readFileSync(installed);
  u.release = withVersion(u.old, '0.9.0', '1.0.0');
  writeFileSync(join(u.dir, 'release', 'fenwyr'), u.release, { mode: 0o755 });
  execFileSync(process.env.FENWYR_UPDATEFEED, ['--feed', join(u.dir, 'feed'), '--key', key,
    '--artifact', join(u.dir, 'release', 'fenwyr'), '--version', '1.0.0']);

  u.feed = spawn(process.execPath, [process.env.FENWYR_FEED_SERVER, join(u.dir, 'feed')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: u.feed.stdout }), 'line');
  u.feedPort = Number(/^PORT (\d+)$/.exec(line)[1]);
  if (drip > 0) {
    const manifest = JSON.parse(readFileSync(join(u.dir, 'feed', 'releases', '1.0.0', 'linux', 'amd64', 'manifest.json')));
    const rules = manifest.chunks.map((c) => ({ path: `/update/v1/${c.path}`, action: 'drip', arg: drip }));
    const res = await fetch(`http://127.0.0.1:${u.feedPort}/__control/faults`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ rules }),
    });
    assert.equal(res.status, 200);
  }

  u.stack = await startStack({
    client: installed,
    env: { FENWYR_TEST_UPDATE_KEY: pub, ...env },
    baseUrl: async (s) => {
      u.front = await frontFor(Number(new URL(s.peerUrl).port), u.feedPort);
      return `http://127.0.0.1:${u.front.address().port}`;
    },
  });
  await signIn(u.stack);
  u.root = await addProject(u.stack);
  await u.stack.control('/control/update/directive', {
    enabled: true, updateAvailable: true, targetVersion: '1.0.0', autoDownload: true,
    autoRestartWhenIdle: true, revisionUnixMs: Date.now(), ...directive,
  });
  Object.assign(u.stack.env, then);
  await u.stack.quitAndRestart();
  return u;
}

// Queues a live session that runs until the test lets it end, starts it and waits for its text.
async function heldSession(stack, root) {
  await stack.control('/control/session/script', { steps: [
    { send: { text: { content: 'looking' } } },
    { hold: true },
    { send: { end: { reason: 'REASON_NORMAL', message: 'done' } } },
    { end: 'ok' },
  ] });
  const { client_session_id: id } = await stack.call(`${AGENT}.StartLiveSession`, root, 'is the disk full?', '', '', '');
  await stack.log.waitFor('diag:text', (e) => e.client_session_id === id && e.content === 'looking');
  return id;
}

// The bridge's address and token once the process prints them again, as the new image does.
function nextInterface(stack) {
  return new Promise((resolve) => createInterface({ input: stack.client.stdout }).on('line', (l) => {
    const m = URL_LINE.exec(l.trim());
    if (m) resolve({ origin: m[1], token: m[2] });
  }));
}

// The same process `pid` runs the new file: its bridge back on the address `back` resolves with,
// it says 1.0.0 (what About shows), and the old file is kept beside it.
async function runsTheRelease({ stack, old, release }, pid, back) {
  Object.assign(stack, await back);
  assert.equal(stack.client.pid, pid);
  assert.deepEqual([stack.client.exitCode, stack.client.signalCode], [null, null]);
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '1.0.0');
  assert.deepEqual(readFileSync(stack.clientPath), release);
  assert.deepEqual(readFileSync(`${stack.clientPath}.old`), old);
}

test('0.9.0 downloads 1.0.0, holds the restart while a session runs, then restarts into it', async (t) => {
  // No display: how long the user has been away is unknown, so only the user restarts.
  const u = await offered(undoList(t));
  const { stack, root, old, release, feedPort } = u;
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '0.9.0');

  // The check at start found 1.0.0 and fetched it on its own.
  const staged = await stack.log.waitFor('client:update:status', (s) => s.ready, 60_000);
  assert.deepEqual([staged.currentVersion, staged.targetVersion, staged.stagedVersion, staged.state],
    ['0.9.0', '1.0.0', '1.0.0', 'ready']);
  // Not the whole file: what the running one already holds was taken from it.
  const fetched = await (await fetch(`http://127.0.0.1:${feedPort}/__control/log`)).json();
  assert.ok(fetched.bodyBytes > 0 && fetched.bodyBytes < release.length / 2,
    `fetched ${fetched.bodyBytes} of ${release.length} bytes`);

  // Without a display the idle time is unknown, so the waiter the download started leaves the
  // restart to the user; a session begun before it looked would keep it waiting instead.
  await stack.log.waitFor('client:update:status',
    (s) => s.state === 'ready' && s.autoApplyBlockedReason === 'system_idle_unavailable');

  // A live session that runs until the test lets it end holds the restart, even on request.
  const id = await heldSession(stack, root);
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
  const back = nextInterface(stack);
  // The event stream ends with the old image; the call may not see its answer either.
  stack.abort.abort();
  stack.call(`${UPDATES}.RestartNow`).catch(() => {});
  await runsTheRelease(u, pid, back);
  // And it tells the service so.
  await until('a directive request from 1.0.0', async () =>
    (await stack.control('/control/update/requests')).some((r) => r.currentVersion === '1.0.0'));
});

// A virtual X display of its own; Xvfb picks a free number and says which.
async function virtualDisplay(undoLater) {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  undoLater(() => x.kill('SIGKILL'));
  const [n] = await once(createInterface({ input: x.stdio[3] }), 'line');
  return `:${n.trim()}`;
}

// Someone at the keyboard: the pointer moves on `display` every 200 ms, so its idle time stays far
// below the client's minimum. The function returned stops it and resolves when the last move was.
function someoneActive(display) {
  let active = true;
  const env = { ...process.env, DISPLAY: display };
  const moves = (async () => {
    for (let i = 0; active; i++) {
      await run('xdotool', ['mousemove', String(10 + (i % 100)), '10'], { env });
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  })();
  return async () => {
    active = false;
    await moves;
    return Date.now();
  };
}

// How long the client waits for the user to be away, shortened from its 300 s by the test build.
const IDLE_S = 2;

test('on a display, 1.0.0 waits for the user and the session, then restarts by itself', { timeout: 120_000 }, async (t) => {
  const undoLater = undoList(t);
  const display = await virtualDisplay(undoLater);
  const stopInput = someoneActive(display);
  undoLater(stopInput);
  // The client stops first, while its display is still there.
  const u = await offered(undoLater, {
    env: { FENWYR_TEST_UPDATE_IDLE_SECONDS: IDLE_S },
    // Not before: signing in would start a browser there.
    then: { DISPLAY: display, XDG_SESSION_TYPE: 'x11' },
  });
  const { stack, root, old } = u;
  const pid = stack.client.pid;
  const waiting = (reason, after = 0) => (s) =>
    s.state === 'waiting-for-idle' && s.autoApplyBlockedReason === reason && Date.now() >= after;

  // Staged at start, then held as long as someone is at the keyboard: still held when the waiter
  // looks again after more than the idle minimum.
  await stack.log.waitFor('client:update:status', (s) => s.ready && s.stagedVersion === '1.0.0', 60_000);
  await stack.log.waitFor('client:update:status', waiting('user_active'));
  const firstActive = Date.now();
  await stack.log.waitFor('client:update:status', waiting('user_active', firstActive + IDLE_S * 1000));

  // A session starts while the user is still there; then nobody touches the display. Idle for
  // longer than the minimum, the session alone still holds the restart.
  const id = await heldSession(stack, root);
  const away = await stopInput();
  // The browser for the end starts while the client waits.
  const launched = chromium.launch({
    executablePath: process.env.FENWYR_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
  undoLater(async () => (await launched).close());
  await stack.log.waitFor('client:update:status',
    waiting('diagnosis_session_running', away + IDLE_S * 1000 + 500));
  assert.equal(stack.client.pid, pid);
  assert.deepEqual(readFileSync(stack.clientPath), old);
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '0.9.0');

  // The session ends and, with nobody back, the client becomes 1.0.0 on its own.
  const back = nextInterface(stack);
  await stack.control('/control/release', {});
  await stack.log.waitFor('diag:end', (e) => e.client_session_id === id);
  // The event stream ends with the old image.
  stack.abort.abort();
  await runsTheRelease(u, pid, back);

  // What the user sees: About names the new version, already signed in.
  const page = await (await launched).newPage({ locale: 'en-US' });
  await page.goto(`${stack.origin}/#token=${stack.token}`);
  await page.locator('main[data-route="home"]').waitFor();
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByTestId('settings-tab-about').click();
  await page.getByTestId('about-version').getByText('Version 1.0.0').waitFor();
  await page.locator('[data-testid=about-state][data-state=up-to-date]').getByText('Fenwyr is up to date.').waitFor();
});

test('a download the feed trickles is answered, canceled, and ends with the quit', async (t) => {
  const u = await offered(undoList(t), { directive: { autoDownload: false }, drip: 64 });
  const { stack } = u;
  await stack.log.waitFor('client:update:status', (s) => s.state === 'update-available', 60_000);

  const download = () => {
    const call = stack.call(`${UPDATES}.DownloadNow`);
    call.catch(() => {});
    return call;
  };
  let pending = download();
  await stack.log.waitFor('client:update:status', (s) => s.state === 'downloading' && s.downloadedBytes > 0);
  // A check meanwhile answers with how far the download is.
  assert.equal((await stack.call(`${UPDATES}.CheckNow`)).state, 'downloading');
  await stack.call(`${UPDATES}.CancelDownload`);
  const canceled = await pending;
  assert.deepEqual([canceled.state, canceled.lastError], ['update-available', '']);

  // Quit in the middle of the next one: the client ends at once, and what arrived stays.
  stack.log.events.length = 0;
  pending = download();
  await stack.log.waitFor('client:update:status', (s) => s.state === 'downloading' && s.downloadedBytes > 0);
  const cas = `${stack.clientPath}.update-cas`;
  const parts = () => execFileSync('find', [cas, '-name', '*.part', '-size', '+0'], { encoding: 'utf8' }).trim();
  await until('a part with bytes in it', parts);
  const exited = once(stack.client, 'exit');
  stack.abort.abort();
  stack.client.kill('SIGTERM');
  const stuck = setTimeout(() => stack.client.kill('SIGKILL'), 15_000);
  const [code, signal] = await exited;
  clearTimeout(stuck);
  assert.deepEqual([code, signal], [0, null], 'the quit ended the process, not the SIGKILL after 15 s');
  assert.notEqual(parts(), '');
});

test('a release that answers --version but does not start is put back by the version before', async (t) => {
  const u = await offered(undoList(t), { env: { FENWYR_TEST_UPDATE_BROKEN_VERSION: '1.0.0' } });
  const { stack, old } = u;
  await stack.log.waitFor('client:update:status', (s) => s.ready, 60_000);

  const exited = once(stack.client, 'exit');
  stack.abort.abort();
  stack.call(`${UPDATES}.RestartNow`).catch(() => {});
  const [code] = await exited;
  assert.equal(code, 3, 'the new version failed as it was made to');
  // The old version's watcher put it back; nothing of the new one took part.
  await until('the old executable back in its place', () => readFileSync(stack.clientPath).equals(old));

  // The next start is 0.9.0, and 1.0.0 is not offered again.
  await startClient(stack);
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '0.9.0');
  await assert.rejects(stack.call(`${UPDATES}.CheckNow`), /1\.0\.0 is not installed again/);
});

// A page's call at the address it has: null while nothing answers there.
async function answer(stack, name) {
  try {
    return await stack.call(name);
  } catch {
    return null;
  }
}

// Fails instead of waiting past `ms` for `promise`.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not happen within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function launchChromium(undoLater) {
  const launched = chromium.launch({
    executablePath: process.env.FENWYR_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  });
  undoLater(async () => (await launched).close());
  return launched;
}

test('in browser mode the open page keeps its address across the restart, and its next call commits 1.0.0', async (t) => {
  const undoLater = undoList(t);
  const u = await offered(undoLater);
  const { stack, release } = u;
  const launched = launchChromium(undoLater);
  await stack.log.waitFor('client:update:status', (s) => s.ready, 60_000);
  const page = await (await launched).newPage({ locale: 'en-US' });
  await page.goto(stack.startUrl);
  await page.locator('main[data-route="home"]').waitFor();

  const pid = stack.client.pid;
  stack.abort.abort();
  stack.call(`${UPDATES}.RestartNow`).catch(() => {});
  // The page finds the client again by itself and says what happened; its call committed.
  await page.getByTestId('notice').getByText('Fenwyr was updated to version 1.0.0.').waitFor({ timeout: 60_000 });
  assert.equal(stack.client.pid, pid);
  assert.equal(existsSync(`${stack.clientPath}.update-trial`), false, 'the trial is committed');
  // What 1.0.0 was made of leaves the cache with the commit: the installed file is the next basis.
  const blocks = () => execFileSync('find', [`${stack.clientPath}.update-cas`, '-name', '*.zst'], { encoding: 'utf8' }).trim();
  await until('the cache without its blocks', () => blocks() === '');
  // The test's own calls, at the address and with the token it had, reach 1.0.0 too.
  assert.equal((await stack.call(`${UPDATES}.GetStatus`)).currentVersion, '1.0.0');

  // Stopped as the user does, the client stays 1.0.0, and is 1.0.0 at the next start.
  await page.close();
  const how = await stack.quitAndRestart();
  assert.deepEqual([how.code, how.signal], [0, null]);
  assert.deepEqual(readFileSync(stack.clientPath), release);
  const status = await stack.call(`${UPDATES}.GetStatus`);
  assert.deepEqual([status.currentVersion, status.state === 'update-available'], ['1.0.0', false]);
});

// A page's event stream, as an open tab keeps it: the restart ends it, and it is not read.
async function openPage(stack, undoLater) {
  const page = new AbortController();
  undoLater(() => page.abort());
  const res = await fetch(`${stack.origin}/_bridge/events`, {
    headers: { 'X-Fenwyr-Token': stack.token, Origin: stack.origin },
    signal: page.signal,
  });
  assert.equal(res.status, 200);
  res.body.pipeTo(new WritableStream()).catch(() => {});
}

// Stopped by the user (Ctrl-C in a terminal, SIGTERM) right after the restart, before anything
// called the new version: with a page open, that page had yet to call, so 1.0.0 had not come up
// and goes back, offered again at the next start; with none open, nobody was there to call, and
// 1.0.0 came up as far as it could.
for (const pageOpen of [true, false]) {
  test(`stopped right after the restart with ${pageOpen ? 'a' : 'no'} page open`, async (t) => {
    const undoLater = undoList(t);
    const u = await offered(undoLater, { directive: { autoDownload: false } });
    const { stack, old, release } = u;
    await stack.log.waitFor('client:update:status', (s) => s.state === 'update-available', 60_000);
    await stack.call(`${UPDATES}.DownloadNow`);
    await stack.log.waitFor('client:update:status', (s) => s.ready);
    if (pageOpen) await openPage(stack, undoLater);

    const back = nextInterface(stack);
    stack.abort.abort();
    stack.call(`${UPDATES}.RestartNow`).catch(() => {});
    await within(60_000, 'the relaunch', back);
    const exited = whenExited(stack.client);
    stack.client.kill('SIGTERM');
    const how = await within(20_000, 'the exit', exited);
    assert.deepEqual([how.code, how.signal], [0, null]);
    if (pageOpen) {
      await until('the old executable back in its place', () => readFileSync(stack.clientPath).equals(old));
    }

    await startClient(stack);
    const status = await stack.call(`${UPDATES}.GetStatus`);
    assert.deepEqual(readFileSync(stack.clientPath), pageOpen ? old : release);
    assert.equal(status.currentVersion, pageOpen ? '0.9.0' : '1.0.0');
    if (pageOpen) {
      const checked = await stack.call(`${UPDATES}.CheckNow`);
      assert.deepEqual([checked.state, checked.targetVersion], ['update-available', '1.0.0']);
    }
  });
}

// The pids of processes that run the file at `path` (or that file since renamed away).
function runningFile(path) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readlinkSync(`/proc/${name}/exe`);
      if (exe === path || exe === `${path}.old` || exe.startsWith(`${path} `)) out.push(Number(name));
    } catch {
      // Gone meanwhile, or not ours to look at.
    }
  }
  return out;
}

test('a release that hangs on its first start is ended at its deadline and 0.9.0 serves the page again', async (t) => {
  const undoLater = undoList(t);
  // A deadline of 2 s instead of minutes, so that the test need not wait them out.
  const u = await offered(undoLater, {
    env: { FENWYR_TEST_UPDATE_HANG_VERSION: '1.0.0', FENWYR_TEST_UPDATE_TRIAL_SECONDS: 2 },
  });
  const { stack, old } = u;
  // The version started again is no child of the test's: it goes too.
  undoLater(async () => {
    for (const pid of runningFile(stack.clientPath)) {
      if (pid !== stack.client.pid) process.kill(pid, 'SIGKILL');
    }
  });
  await stack.log.waitFor('client:update:status', (s) => s.ready, 60_000);

  const exited = whenExited(stack.client);
  stack.abort.abort();
  stack.call(`${UPDATES}.RestartNow`).catch(() => {});
  // 1.0.0 neither commits nor exits: the watcher ends it.
  const how = await within(60_000, 'the end of the hanging release', exited);
  assert.equal(how.signal, 'SIGKILL');
  await until('the old executable back in its place', () => readFileSync(stack.clientPath).equals(old));
  // 0.9.0 runs again, at the address and with the token the page had, and 1.0.0 is not offered.
  const status = await until('0.9.0 at the old address', async () => {
    const s = await answer(stack, `${UPDATES}.GetStatus`);
    return s?.currentVersion === '0.9.0' && s;
  });
  assert.equal(status.currentVersion, '0.9.0');
  await assert.rejects(stack.call(`${UPDATES}.CheckNow`), /1\.0\.0 is not installed again/);
});
