// The fake cloud service (tests/peer) and the real client in loopback browser mode, started for
// one test file and stopped with it, each in a fresh home directory. The session suite drives the
// client over its bridge; the interface tests drive it through Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const CLIENT = process.env.FENWYR_CLIENT;
// The fake service and its generated schema modules.
const PEER_DIR = process.env.FENWYR_PEER_DIR;
const GEN_ES = process.env.FENWYR_GEN_ES;
const URL_LINE = /^Fenwyr interface: (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/;
// The window test client's control port (tests/e2e/window_client.cc).
const WINDOW_LINE = /^Fenwyr window control: (http:\/\/127\.0\.0\.1:\d+) token=([0-9a-f]{32})$/;

// Resolves with the first match of `pattern` in the child's output lines.
function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing usable`)), 30_000);
    child.once('exit', (code) => reject(new Error(`${what} exited early with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = pattern.exec(line.trim());
      if (!m) return;
      clearTimeout(timer);
      resolve(m);
    });
  });
}

// Starts both; the stack names the service's addresses, the client's origin and bridge token.
// `env` adds to the client's environment (each value may name {{home}}, the test's home);
// `client` is the executable to start, by default FENWYR_CLIENT, and `wrap` a command line put
// before it; `baseUrl(stack)` may put another front before the service's address the client is
// given; `tls` ({cert, key}, PEM files) has the service speak HTTP/2 over TLS with that
// certificate. `window` starts the window test client on the display the test runs on, in place
// of browser mode: the stack then names its control port and token.
export async function startProcesses(prefix, { env = {}, client = CLIENT, wrap = [], baseUrl, tls, window = false } = {}) {
  assert.ok(client, 'FENWYR_CLIENT names the client executable');
  assert.ok(PEER_DIR && GEN_ES, 'FENWYR_PEER_DIR and FENWYR_GEN_ES locate the fake service');
  const stack = { home: mkdtempSync(join(tmpdir(), prefix)), clientPath: client, clientWrap: wrap, window };
  const peerArgs = tls ? ['--tls', tls.cert, tls.key] : [];
  stack.peer = spawn(process.execPath, [join(PEER_DIR, 'fake-service.mjs'), GEN_ES, ...peerArgs], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const ports = await waitForLine(stack.peer, /^PORT (\d+) WEB (\d+)$/, 'the fake service');
  stack.peerUrl = `${tls ? 'https' : 'http'}://127.0.0.1:${ports[1]}`;
  stack.peerWeb = `http://127.0.0.1:${ports[2]}`;

  stack.env = {
    ...process.env,
    HOME: stack.home,
    AppData: join(stack.home, 'appdata'),
    XDG_CONFIG_HOME: join(stack.home, 'config'),
    FENWYR_BASE_URL: baseUrl ? await baseUrl(stack) : stack.peerUrl,
    // xdg-open hands the sign-in page to this "browser", which does nothing: the test follows it.
    BROWSER: 'true',
  };
  // No display unless the test gives one.
  if (!window) delete stack.env.DISPLAY;
  delete stack.env.WAYLAND_DISPLAY;
  for (const [k, v] of Object.entries(env)) stack.env[k] = String(v).replaceAll('{{home}}', stack.home);
  await startClient(stack);
  return stack;
}

// Starts the client over the stack's home directory.
export async function startClient(stack) {
  const [program, ...args] = [...stack.clientWrap, stack.clientPath, ...(stack.window ? [] : ['--browser'])];
  stack.client = spawn(program, args, { env: stack.env, stdio: ['ignore', 'pipe', 'inherit'] });
  if (stack.window) {
    const w = await waitForLine(stack.client, WINDOW_LINE, 'the window client');
    stack.control = w[1];
    stack.token = w[2];
    return;
  }
  const m = await waitForLine(stack.client, URL_LINE, 'the client');
  stack.origin = m[1];
  stack.token = m[2];
  stack.startUrl = `${m[1]}/#token=${m[2]}`;
}

// Kills the client at once (SIGKILL: nothing of it runs any more) and starts it again over the
// same home directory.
export async function killAndRestartClient(stack) {
  const exited = whenExited(stack.client);
  stack.client.kill('SIGKILL');
  await exited;
  await startClient(stack);
}

// Resolves with how the child ended ({code, signal, at}): at once if it has ended already, since
// its 'exit' event is not sent twice. A child killed by a signal keeps `exitCode` null.
export function whenExited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode, at: Date.now() });
  }
  return new Promise((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
}

function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

// Asks the client to quit (SIGTERM, as the desktop or Ctrl-C does), waits for its exit and starts
// it again over the same home directory; resolves with how it ended and when (Unix ms).
export async function quitAndRestartClient(stack) {
  const exited = whenExited(stack.client);
  stack.client.kill('SIGTERM');
  const stuck = setTimeout(() => stack.client.kill('SIGKILL'), 20_000);
  const how = await exited;
  clearTimeout(stuck);
  await startClient(stack);
  return how;
}

// Whether the service still answers, and the last Connect request it received: in the output of
// a failed test, they tell a hung service from calls that never reached it.
async function serviceAtStop(stack) {
  const began = Date.now();
  try {
    const res = await fetch(`${stack.peerWeb}/control/stats`, {
      signal: AbortSignal.timeout(2_000),
    });
    const { arrived: a } = await res.json();
    return `answered in ${Date.now() - began} ms; last of ${a.count} Connect requests: ${a.path} at ${a.at}`;
  } catch (err) {
    return `did not answer in 2 s (${err.name})`;
  }
}

// Stops the client (killed if it ignores SIGTERM, rather than hanging the test) and the service,
// and removes the home directory.
export async function stopProcesses(stack) {
  const { client, peer } = stack;
  if (peer && running(peer) && stack.peerWeb) {
    console.error(`fake service at stop: ${await serviceAtStop(stack)}`);
  }
  if (client && running(client)) {
    const exited = whenExited(client);
    client.kill('SIGTERM');
    const stuck = setTimeout(() => client.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(stuck);
  }
  if (peer && running(peer)) peer.kill('SIGKILL');
  rmSync(stack.home, { recursive: true, force: true });
}

// Resolves once `probe` gives a truthy value: for state that no event announces, such as what the
// fake service keeps in its log.
export async function until(what, probe, ms = 30_000) {
  for (const deadline = Date.now() + ms; ;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
