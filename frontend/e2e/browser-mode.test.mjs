// The real client in loopback browser mode, driven by Debian's Chromium.
// Run by CTest (frontend_browser_e2e) with FENWYR_CLIENT naming the built client.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openMain as open, signIn, startStack } from './harness.mjs';

let stack;
let context;
let origin;

before(async () => {
  stack = await startStack({ locale: 'zh-CN' });
  ({ context, origin } = stack);
});

after(async () => {
  await stack?.stop();
});

const openMain = () => open(stack);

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
  const loginUrl = await signIn(stack, page);
  assert.ok(loginUrl.startsWith('http://127.0.0.1:'), loginUrl);

  await page.locator('main[data-route="home"]').waitFor();
  await page.getByTestId('welcome').filter({ hasText: 'ada' }).waitFor();
  // The sign-in button went with the gate: the focus is on home's heading, not the page's body.
  await page.waitForFunction(() => document.activeElement === document.querySelector('[data-testid=welcome]'));
  const bars = page.getByTestId('announcements').getByRole('alert');
  await bars.first().waitFor();
  assert.equal(await bars.count(), 4);
  await page.getByText('Maintenance tonight').waitFor();
  assert.equal(await page.getByText('Old news').count(), 0);

  // Closing a bar dismisses it for good. The bar goes at once; the reload waits for the client
  // to have answered the dismissal, else a loaded machine reloads before it is stored.
  const dismissed = page.waitForResponse(
    (r) => r.url().endsWith('/_bridge/call') && (r.request().postData() ?? '').includes('"ann-maint"'),
  );
  await page.getByTestId('announcement-ann-maint').getByRole('button').click();
  await page.getByTestId('announcement-ann-maint').waitFor({ state: 'detached' });
  assert.equal((await dismissed).status(), 200);
  await page.reload();
  await page.locator('main[data-route="home"]').waitFor();
  await page.getByTestId('announcement-ann-new').waitFor();
  assert.equal(await page.getByTestId('announcement-ann-maint').count(), 0);

  // Signing out from the title bar asks first; cancelling keeps the user signed in.
  const avatar = page.getByTestId('title-bar').getByRole('button', { name: /(Sign out|退出登录)$/ });
  await avatar.click();
  const ask = page.getByRole('dialog', { name: /ada@/ });
  await ask.getByRole('button', { name: /^(Cancel|取消)$/ }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await page.locator('main').getAttribute('data-route'), 'home');
  // Confirming brings the gate back, with the focus on its heading, and it stays after a reload.
  await avatar.click();
  await ask.getByRole('button', { name: /^(Sign out|退出登录)$/ }).click();
  await page.locator('main[data-route="auth-required"]').waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
  await page.reload();
  await page.locator('main[data-route="auth-required"]').waitFor();
});

test('in a browser tab a project folder is chosen with the page-drawn picker', async () => {
  // A small tree in the home folder, where the picker starts.
  const { mkdirSync, writeFileSync, symlinkSync } = await import('node:fs');
  const { join } = await import('node:path');
  mkdirSync(join(stack.home, 'proj'));
  writeFileSync(join(stack.home, 'notes.txt'), 'x');
  symlinkSync(join(stack.home, 'proj'), join(stack.home, 'proj-link'));
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', 'en-US');
  const page = await openMain();
  await signIn(stack, page);

  // No window to minimise, maximise or close in a tab.
  const bar = page.getByTestId('title-bar');
  for (const name of ['Minimize', 'Maximize', 'Close']) assert.equal(await bar.getByRole('button', { name }).count(), 0);

  await bar.getByRole('button', { name: 'Workspaces' }).click();
  await page.getByRole('button', { name: 'Add project' }).click();
  const picker = page.getByTestId('file-picker');
  await picker.waitFor();
  const location = picker.getByTestId('picker-location');
  await page.waitForFunction((home) => document.querySelector('[data-testid=picker-location]')?.value === home, stack.home);
  // The linked folder is listed as a folder; the file cannot be chosen for a folder.
  assert.equal(await picker.getByRole('button', { name: /^proj-link/ }).isEnabled(), true);
  assert.equal(await picker.getByRole('button', { name: /^notes\.txt/ }).isDisabled(), true);

  // A path that is not a folder is refused in the user's words, and cannot be selected while the
  // folder listed before stays on screen.
  const accept = picker.getByTestId('picker-accept');
  await location.fill(join(stack.home, 'notes.txt'));
  await location.press('Enter');
  await picker.getByText(`"${join(stack.home, 'notes.txt')}" is not a folder.`).waitFor();
  assert.equal(await accept.isDisabled(), true);
  // A typo selected without Enter is refused too, and nothing is added.
  await location.fill(join(stack.home, 'prj'));
  await accept.click();
  await picker.getByText(`"${join(stack.home, 'prj')}" does not exist.`).waitFor();
  assert.equal(await accept.isDisabled(), true);

  await location.fill(stack.home);
  await location.press('Enter');
  await picker.getByRole('button', { name: /^proj$/ }).click();
  await page.waitForFunction((p) => document.querySelector('[data-testid=picker-location]')?.value === p, join(stack.home, 'proj'));
  await picker.getByTestId('picker-accept').click();
  await picker.waitFor({ state: 'detached' });
  await page.getByText(join(stack.home, 'proj'), { exact: true }).first().waitFor();

  // Cancelling adds nothing.
  await page.getByRole('button', { name: 'Add project' }).click();
  await picker.waitFor();
  await picker.getByRole('button', { name: 'Cancel' }).click();
  await picker.waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-testid^="project-"]').count(), 1);
  await page.close();
});
