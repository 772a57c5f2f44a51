// The real client in loopback browser mode, driven by Debian's Chromium.
// Run by CTest (frontend_browser_e2e) with FENWYR_CLIENT naming the built client.
import { after, before, test } from 'node:test';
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

let home;
let peer;
let peerUrl;
let client;
let context;
let origin;
let startUrl;

function startPeer() {
  peer = spawn(process.execPath, [join(PEER_DIR, 'fake-service.mjs'), GEN_ES], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the fake service printed no ports')), 30_000);
    peer.once('exit', (code) => reject(new Error(`the fake service exited early with ${code}`)));
    createInterface({ input: peer.stdout }).on('line', (line) => {
      const m = /^PORT (\d+) WEB (\d+)$/.exec(line.trim());
      if (!m) return;
      clearTimeout(timer);
      peerUrl = `http://127.0.0.1:${m[1]}`;
      resolve();
    });
  });
}

function startClient() {
  home = mkdtempSync(join(tmpdir(), 'fenwyr-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    AppData: join(home, 'appdata'),
    XDG_CONFIG_HOME: join(home, 'config'),
    FENWYR_BASE_URL: peerUrl,
    // xdg-open hands the sign-in page to this "browser", which does nothing: the test follows it.
    BROWSER: 'true',
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  client = spawn(CLIENT, ['--browser'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the client printed no interface address')), 30_000);
    client.once('exit', (code) => reject(new Error(`the client exited early with ${code}`)));
    createInterface({ input: client.stdout }).on('line', (line) => {
      const m = URL_LINE.exec(line.trim());
      if (!m) return;
      clearTimeout(timer);
      origin = m[1];
      startUrl = line.trim().slice('Fenwyr interface: '.length);
      resolve();
    });
  });
}

before(async () => {
  assert.ok(CLIENT, 'FENWYR_CLIENT names the client executable');
  assert.ok(PEER_DIR && GEN_ES, 'FENWYR_PEER_DIR and FENWYR_GEN_ES locate the fake service');
  await startPeer();
  await startClient();
  context = await chromium.launchPersistentContext(join(home, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    locale: 'zh-CN',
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
});

after(async () => {
  await context?.close();
  if (client && client.exitCode === null) {
    const exited = new Promise((resolve) => client.once('exit', resolve));
    client.kill('SIGTERM');
    const stuck = setTimeout(() => client.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(stuck);
  }
  if (peer && peer.exitCode === null) peer.kill('SIGKILL');
  if (home) rmSync(home, { recursive: true, force: true });
});

async function openMain() {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(startUrl);
  await page.getByTestId('sign-in-gate').waitFor();
  return page;
}

test('the start-up skeleton gives way to the sign-in gate when not signed in', async () => {
  const html = await (await context.request.get(`${origin}/`)).text();
  assert.match(html, /id="boot-skeleton"/);
  const page = await openMain();
  await page.locator('#boot-skeleton').waitFor({ state: 'detached' });
  assert.equal(await page.locator('main').getAttribute('data-route'), 'auth-required');
  assert.equal(await page.getByRole('heading', { name: '需要登录' }).count(), 1);
  assert.equal(new URL(page.url()).pathname, '/');
});

test('language and theme choices survive a reload', async () => {
  const page = await openMain();
  await page.getByRole('combobox', { name: '语言' }).click();
  await page.getByRole('option', { name: 'English' }).click();
  await page.getByRole('heading', { name: 'Sign in required' }).waitFor();
  await page.getByRole('combobox', { name: 'Theme' }).click();
  await page.getByRole('option', { name: 'Obsidian' }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'fenwyr-obsidian');
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  // Without the page's own first-paint cache the choices must come back from the client.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.getByRole('heading', { name: 'Sign in required' }).waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'fenwyr-obsidian');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en-US');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);

  await page.reload();
  await page.getByRole('heading', { name: 'Sign in required' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'fenwyr-obsidian');
});

test('a child window shows its title and message as text', async () => {
  const page = await context.newPage();
  const title = '<b>x</b>';
  const message = '<img src=x onerror="window.__pwned=1">line two';
  const q = new URLSearchParams({ type: 'message', title, message });
  await page.goto(`${origin}/child.html?${q}`);
  await page.getByTestId('child-message').waitFor();
  assert.equal(await page.getByTestId('child-title').textContent(), title);
  assert.equal(await page.getByTestId('child-message').textContent(), message);
  assert.equal(await page.locator('#child-root b, #child-root img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.title(), title);
  await page.close();
});

test('signing in through the browser reaches home with the announcements, then signing out', async () => {
  const page = await openMain();
  await page.locator('main[data-route="auth-required"]').waitFor();
  await page.getByRole('button', { name: /^(Sign in|登录)$/ }).click();
  const link = page.getByText(/\/authorize\?request=/);
  await link.waitFor();
  const loginUrl = (await link.textContent()).trim();
  assert.ok(loginUrl.startsWith('http://127.0.0.1:'), loginUrl);

  // The user's browser: the sign-in page sends it back to the client's loopback callback.
  const browser = await context.newPage();
  await browser.goto(loginUrl);
  await browser.getByText('Login successful!').waitFor();
  await browser.close();

  await page.locator('main[data-route="home"]').waitFor();
  await page.getByTestId('welcome').filter({ hasText: 'ada' }).waitFor();
  const bars = page.getByTestId('announcements').getByRole('alert');
  await bars.first().waitFor();
  assert.equal(await bars.count(), 4);
  await page.getByText('Maintenance tonight').waitFor();
  assert.equal(await page.getByText('Old news').count(), 0);

  // Closing a bar dismisses it for good.
  await page.getByTestId('announcement-ann-maint').getByRole('button').click();
  await page.getByTestId('announcement-ann-maint').waitFor({ state: 'detached' });
  await page.reload();
  await page.locator('main[data-route="home"]').waitFor();
  await page.getByTestId('announcement-ann-new').waitFor();
  assert.equal(await page.getByTestId('announcement-ann-maint').count(), 0);

  // Signing out from the title bar brings the gate back, and it stays after a reload.
  await page.getByTestId('title-bar').getByRole('button', { name: /^(Sign out|退出登录)$/ }).click();
  await page.locator('main[data-route="auth-required"]').waitFor();
  await page.reload();
  await page.locator('main[data-route="auth-required"]').waitFor();
});
