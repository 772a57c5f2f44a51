// The real client in loopback browser mode with the fake cloud service behind it, driven by
// Debian's Chromium. Each test file starts its own stack (fresh data directory, fresh service).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const CLIENT = process.env.FENWYR_CLIENT;
// The fake cloud service the client signs in to (tests/peer) and its generated schema modules.
const PEER_DIR = process.env.FENWYR_PEER_DIR;
const GEN_ES = process.env.FENWYR_GEN_ES;
const CHROMIUM = process.env.FENWYR_CHROMIUM || '/usr/bin/chromium';
const URL_LINE = /^Fenwyr interface: (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]{64})$/;

// Resolves with the first capture of `pattern` in the child's output lines.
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

export async function startStack({ locale = 'zh-CN' } = {}) {
  assert.ok(CLIENT, 'FENWYR_CLIENT names the client executable');
  assert.ok(PEER_DIR && GEN_ES, 'FENWYR_PEER_DIR and FENWYR_GEN_ES locate the fake service');
  const stack = { home: mkdtempSync(join(tmpdir(), 'fenwyr-e2e-')) };
  stack.peer = spawn(process.execPath, [join(PEER_DIR, 'fake-service.mjs'), GEN_ES], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await waitForLine(stack.peer, /^PORT (\d+) WEB (\d+)$/, 'the fake service');
  stack.peerUrl = `http://127.0.0.1:${ports[1]}`;
  stack.peerWeb = `http://127.0.0.1:${ports[2]}`;

  const env = {
    ...process.env,
    HOME: stack.home,
    AppData: join(stack.home, 'appdata'),
    XDG_CONFIG_HOME: join(stack.home, 'config'),
    FENWYR_BASE_URL: stack.peerUrl,
    // xdg-open hands the sign-in page to this "browser", which does nothing: the test follows it.
    BROWSER: 'true',
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  stack.client = spawn(CLIENT, ['--browser'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const m = await waitForLine(stack.client, URL_LINE, 'the client');
  stack.origin = m[1];
  stack.token = m[2];
  stack.startUrl = `${m[1]}/#token=${m[2]}`;

  stack.context = await chromium.launchPersistentContext(join(stack.home, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme: 'light',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });

  // A bound method called the way the page calls it, for setting up what a test needs.
  stack.call = async (name, ...args) => {
    const res = await stack.context.request.post(`${stack.origin}/_bridge/call`, {
      headers: { 'X-Fenwyr-Token': stack.token, Origin: stack.origin },
      data: { name, args },
    });
    assert.equal(res.status(), 200, `${name}: HTTP ${res.status()}`);
    const reply = await res.json();
    if (typeof reply.error === 'string') throw new Error(`${name}: ${reply.error}`);
    return reply.result;
  };

  stack.stop = async () => {
    await stack.context?.close();
    const { client, peer } = stack;
    if (client && client.exitCode === null) {
      const exited = new Promise((resolve) => client.once('exit', resolve));
      client.kill('SIGTERM');
      // A client that ignores SIGTERM is killed rather than hanging the test.
      const stuck = setTimeout(() => client.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(stuck);
    }
    if (peer && peer.exitCode === null) peer.kill('SIGKILL');
    rmSync(stack.home, { recursive: true, force: true });
  };
  return stack;
}

export async function openMain(stack) {
  const page = stack.context.pages()[0] ?? (await stack.context.newPage());
  await page.goto(stack.startUrl);
  await page.getByTestId('sign-in-gate').waitFor();
  return page;
}

// Signs in through the browser page of the fake service and waits for home.
export async function signIn(stack, page) {
  await page.locator('main[data-route="auth-required"]').waitFor();
  await page.getByRole('button', { name: /^(Sign in|登录)$/ }).click();
  const link = page.getByText(/\/authorize\?request=/);
  await link.waitFor();
  const loginUrl = (await link.textContent()).trim();
  const browser = await stack.context.newPage();
  await browser.goto(loginUrl);
  await browser.getByText('Login successful!').waitFor();
  await browser.close();
  await page.locator('main[data-route="home"]').waitFor();
  return loginUrl;
}

// A control route of the fake service (see tests/peer/fake-service/web.mjs).
export async function control(stack, path, body = {}) {
  const res = await stack.context.request.post(`${stack.peerWeb}${path}`, { data: body });
  assert.equal(res.status(), 200, `${path}: HTTP ${res.status()}`);
  return res.json();
}

// Opens a page through its button in the title bar.
export async function openFromTitleBar(page, name, testId) {
  await page.getByTestId('title-bar').getByRole('button', { name, exact: true }).click();
  await page.getByTestId(testId).waitFor();
}
