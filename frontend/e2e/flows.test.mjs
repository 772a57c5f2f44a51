// What a user does on the pages, against the real client in browser mode and the fake service:
// projects and their rules, stored sessions and messages, knowledge, runtime settings and the
// database's location.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { control, openFromTitleBar, openMain, replaceCalls, signIn, startStack } from './harness.mjs';
import { fnv1a32 } from './fnv.mjs';

const SVC = 'fenwyr/internal/services';

let stack;
let page;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'en-US');
  page = await openMain(stack);
  await signIn(stack, page);
});

after(async () => {
  await stack?.stop();
});

const notice = () => page.getByTestId('notice');

async function closeNotices() {
  while (await notice().count()) {
    await notice().getByRole('button', { name: 'Close' }).click();
    await notice().waitFor({ state: 'detached' });
  }
}

test('a project is registered, its workspace opened and a command rule added and removed', async () => {
  const folder = join(stack.home, 'projects', 'billing-api');
  mkdirSync(folder, { recursive: true });
  await openFromTitleBar(page, 'Workspaces', 'page-workspaces');
  await page.getByRole('button', { name: 'Add project' }).click();
  // In a browser tab the folder comes from the page-drawn picker.
  const picker = page.getByTestId('file-picker');
  const location = picker.getByTestId('picker-location');
  // Typed only once the picker shows its first folder: that listing, coming later, would land
  // in the middle of the typing.
  await page.waitForFunction((home) => document.querySelector('[data-testid=picker-location]')?.value === home, stack.home);
  await location.fill(folder);
  await location.press('Enter');
  await page.waitForFunction((p) => document.querySelector('[data-testid=picker-location]')?.value === p, folder);
  await picker.getByTestId('picker-accept').click();
  await picker.waitFor({ state: 'detached' });
  const card = page.locator('[data-testid^="project-"]', { hasText: 'billing-api' });
  await card.getByText(folder).waitFor();

  await card.getByRole('button', { name: /billing-api/ }).click();
  await page.getByTestId('page-workspace-detail').getByRole('heading', { level: 1, name: 'billing-api' }).waitFor();
  await page.getByRole('tab', { name: 'Permissions' }).click();
  const defaultText = page.getByText('Default: only safe commands (cat, head, tail, wc, du) are allowed.');
  await defaultText.waitFor();
  await page.getByLabel('Command', { exact: true }).fill('git');
  await page.getByLabel('Argument pattern').fill('status*');
  await page.getByRole('button', { name: 'Add command' }).click();
  await page.getByText('git status*').waitFor();
  await defaultText.waitFor({ state: 'detached' });
  const [project] = await stack.call(`${SVC}/projectsvc.Service.ListProjects`);
  const config = await stack.call(`${SVC}/projectsvc.Service.GetWorkspaceConfig`, project.id);
  assert.deepEqual(config.commandRules.map((r) => [r.command, r.argPattern, r.enabled]), [['git', 'status*', true]]);

  await page.getByRole('button', { name: 'Remove git' }).click();
  await defaultText.waitFor();
  // The removed rule's button took the focus with it: the list's default text has it now.
  await page.waitForFunction(() => document.activeElement?.textContent?.startsWith('Default: only safe commands'));
  assert.deepEqual((await stack.call(`${SVC}/projectsvc.Service.GetWorkspaceConfig`, project.id)).commandRules, []);

  // "Saved" speaks for what the form holds: an edit after the save takes it away.
  await page.getByRole('tab', { name: 'Settings' }).click();
  const settings = page.getByTestId('workspace-settings');
  const retention = settings.getByLabel('Snapshot retention (days)');
  const saved = settings.getByRole('status');
  await retention.fill('14');
  await settings.getByRole('button', { name: 'Save' }).click();
  await saved.getByText('Saved').waitFor();
  await retention.fill('15');
  await saved.waitFor({ state: 'detached' });
  await retention.fill('14');
  await saved.getByText('Saved').waitFor();
});

test('a new session takes the folder typed in the picker, and Enter in its title starts it', async () => {
  const folder = join(stack.home, 'projects', 'payments');
  mkdirSync(folder, { recursive: true });
  await openFromTitleBar(page, 'Home', 'page-home');
  await page.getByTestId('history-sidebar').getByRole('button', { name: 'New session' }).click();
  const picker = page.getByTestId('file-picker');
  await page.waitForFunction((home) => document.querySelector('[data-testid=picker-location]')?.value === home, stack.home);
  // Typed, not entered: Select takes the path in the field, not the folder listed below it.
  await picker.getByTestId('picker-location').fill(`${folder}/`);
  await picker.getByTestId('picker-accept').click();
  await picker.waitFor({ state: 'detached' });
  const title = page.getByRole('dialog', { name: 'Session title' }).getByLabel('Title');
  await title.fill('Card declines');
  await title.press('Enter');
  await page.getByTestId('page-diagnosis').waitFor();
  assert.equal(await picker.count(), 0, 'Enter does not open the folder picker again');
  const projects = await stack.call(`${SVC}/projectsvc.Service.ListProjects`);
  const added = projects.find((p) => p.path === folder);
  assert.ok(added, JSON.stringify(projects.map((p) => p.path)));
  // The later tests count the projects.
  await stack.call(`${SVC}/projectsvc.Service.RemoveProject`, added.id);
});

test('a saved session is deleted from the sidebar with the keyboard alone', async () => {
  await stack.call(`${SVC}/historysvc.Service.UpsertSession`, {
    id: 'sess-keys', projectRoot: '/srv/app', title: 'Cron drift', status: 'completed', createdAt: Date.now(),
  });
  // Written behind the page's back: the sidebar shows it after a reload.
  await page.reload();
  const sidebar = page.getByTestId('history-sidebar');
  await sidebar.getByRole('button', { name: /^Cron drift/ }).waitFor();
  await sidebar.getByRole('button', { name: /^Cron drift/ }).focus();
  await page.keyboard.press('Tab');
  const remove = sidebar.getByRole('button', { name: 'Delete "Cron drift"' });
  assert.equal(await remove.evaluate((el) => el === document.activeElement), true);
  assert.equal(await remove.evaluate((el) => getComputedStyle(el).opacity), '1', 'the focused action shows');
  await page.keyboard.press('Enter');
  const ask = page.getByRole('dialog', { name: /^Delete "Cron drift" and its local transcript\?/ });
  await ask.getByRole('button', { name: 'Delete' }).focus();
  await page.keyboard.press('Enter');
  // While the dialog is still there the page behind it is hidden from the accessibility tree, so
  // the row only counts as gone once the dialog has left.
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await sidebar.getByRole('button', { name: /^Cron drift/ }).waitFor({ state: 'detached' });
  await assert.rejects(stack.call(`${SVC}/historysvc.Service.GetSessionDetail`, 'sess-keys'));
});

test('a stored message is found through search and opened', async () => {
  const now = Date.now();
  await stack.call(`${SVC}/historysvc.Service.UpsertSession`, {
    id: 'sess-search',
    projectRoot: '/srv/app',
    title: 'Slow queries',
    status: 'completed',
    createdAt: now - 60_000,
  });
  await stack.call(`${SVC}/historysvc.Service.AppendMessage`, {
    id: 'msg-1',
    sessionId: 'sess-search',
    role: 'assistant',
    content: 'The index on orders.customer_id is missing; add it to fix the lag.',
    seq: 7,
    createdAt: now - 30_000,
  });
  await openFromTitleBar(page, 'Search', 'page-search');
  await page.getByLabel('Search all messages').fill('customer_id');
  const hit = page.getByTestId('search-results').getByRole('button', { name: /Slow queries/ });
  await hit.waitFor();
  assert.equal(await page.getByTestId('snippet').locator('mark').first().textContent(), 'customer_id');
  await hit.click();
  // The session view is not in this build; its route shows that.
  await page.getByTestId('page-diagnosis').waitFor();

  await openFromTitleBar(page, 'Search', 'page-search');
  await page.getByTestId('recent-opened').getByText('Slow queries').waitFor();

  // Back to search while another page's script still loads: search starts over, as on any visit.
  await page.getByLabel('Search all messages').fill('customer_id');
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const learnChunk = /\/LearnPage-[^/]*\.js$/;
  const answered = [];
  await page.route(learnChunk, (route) => {
    answered.push(held.then(() => route.continue()));
  });
  await page.getByTestId('title-bar').getByRole('button', { name: 'Learn', exact: true }).click();
  await page.getByRole('progressbar').waitFor();
  await openFromTitleBar(page, 'Search', 'page-search');
  assert.equal(await page.getByLabel('Search all messages').inputValue(), '');
  release();
  await Promise.all(answered);
  await page.unroute(learnChunk);
  await openFromTitleBar(page, 'Learn', 'page-learn');
});

test('a session is renamed and deleted from the history', async () => {
  for (const [id, title] of [
    ['sess-a', 'Disk alarm'],
    ['sess-b', 'Memory leak'],
  ]) {
    await stack.call(`${SVC}/historysvc.Service.UpsertSession`, { id, projectRoot: '/srv/app', title, status: 'completed', createdAt: Date.now() });
  }
  await openFromTitleBar(page, 'Home', 'page-home');
  await page.getByRole('button', { name: 'View all' }).click();
  await page.getByTestId('page-sessions').waitFor();
  const row = page.getByTestId('session-row-sess-a');
  await row.getByRole('button', { name: 'Actions for Disk alarm' }).click();
  await page.getByRole('menuitem', { name: 'Rename' }).click();
  await page.getByRole('dialog').getByLabel('Title').fill('Disk alarm on db-2');
  await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click();
  await row.getByText('Disk alarm on db-2').waitFor();
  assert.equal((await stack.call(`${SVC}/historysvc.Service.GetSessionDetail`, 'sess-a')).session.title, 'Disk alarm on db-2');

  await row.getByRole('button', { name: 'Actions for Disk alarm on db-2' }).click();
  await page.getByRole('menuitem', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await row.waitFor({ state: 'detached' });
  await page.getByTestId('session-row-sess-b').waitFor();
  await assert.rejects(stack.call(`${SVC}/historysvc.Service.GetSessionDetail`, 'sess-a'));
});

test('a knowledge entry is created, copied, falls behind and is synced', async () => {
  await stack.call(`${SVC}/knowledgesvc.Service.UpsertCollection`, '', 'Runbooks', 'Team runbooks', []);
  await openFromTitleBar(page, 'Knowledge', 'page-knowledge');
  await page.getByRole('button', { name: 'New entry' }).click();
  const editor = page.getByRole('dialog');
  await editor.getByLabel('Title').fill('Disk full');
  await editor.getByLabel('Body (Markdown)').fill('Run **df -h** first.\n\n<img src=x onerror="window.__pwned=1">');
  await editor.getByLabel('Tags').fill('disk, ops, disk');
  await editor.getByRole('button', { name: 'Save' }).click();
  await editor.waitFor({ state: 'detached' });
  const card = page.locator('[data-testid^="entry-"]', { hasText: 'Disk full' });
  await card.locator('strong', { hasText: 'df -h' }).waitFor();
  assert.equal(await card.locator('img').count(), 0, 'raw HTML in the body is not rendered');
  assert.deepEqual(await card.locator('.MuiChip-label').allTextContents(), ['disk', 'ops']);

  await card.getByRole('button', { name: 'Create personal copy' }).click();
  await notice().getByText('A personal copy of "Disk full" was created.').waitFor();
  await closeNotices();
  await page.getByRole('tab', { name: 'My copies' }).click();
  const copy = page.locator('[data-testid^="copy-"]', { hasText: 'Disk full' });
  await copy.getByText('Up to date').waitFor();

  const [[entry]] = await stack.call(`${SVC}/knowledgesvc.Service.ListEntries`, '', '', 1, 20);
  await control(stack, '/control/knowledge/edit', { id: entry.id, body: 'Run **du -sh** next.' });
  await page.getByRole('tab', { name: 'All entries' }).click();
  await page.getByRole('tab', { name: 'My copies' }).click();
  await copy.getByText('Behind', { exact: true }).waitFor();
  await copy.getByText('The global entry advanced to version 2; your copy is based on version 1.').waitFor();

  await copy.getByRole('button', { name: 'Overwrite with latest' }).click();
  await copy.getByText('Up to date').waitFor();
  await copy.locator('strong', { hasText: 'du -sh' }).waitFor();
  const [stored] = await stack.call(`${SVC}/knowledgesvc.Service.ListPersonalEntries`);
  assert.equal(stored.base_version, 2);
});

test('a lost connection shows the server-unreachable page, and the page left comes back with it', async () => {
  // The page calls bound methods by id: the service's answers are replaced at the bridge.
  const names = {
    check: 'fenwyr/internal/services/authsvc.service.CheckConnection',
    entries: 'fenwyr/internal/services/knowledgesvc.Service.ListEntries',
  };
  const ids = Object.fromEntries(Object.entries(names).map(([k, n]) => [fnv1a32(n), k]));
  let down = true;
  const bridge = async (route) => {
    const body = route.request().postDataJSON() ?? {};
    const which = ids[body.id] ?? Object.keys(names).find((k) => names[k] === body.name);
    if (down && which === 'check') return route.fulfill({ json: { result: [false, 'connection_failed'] } });
    if (down && which === 'entries') return route.fulfill({ json: { error: 'knowledgesvc: list entries: dial tcp 127.0.0.1:1: connect: connection refused' } });
    return route.continue();
  };
  await openFromTitleBar(page, 'Home', 'page-home');
  await page.route('**/_bridge/call', bridge);
  // The entries fail to load as the page opens: the connection is checked at once, and the page
  // may give way before a wait for it would see it.
  await page.getByTestId('title-bar').getByRole('button', { name: 'Knowledge', exact: true }).click();
  await page.locator('main[data-route="server-disconnected"]').waitFor();
  assert.equal(await page.getByText('knowledgesvc').count(), 0, 'no raw error text on screen');

  down = false;
  await page.getByRole('button', { name: 'Check again' }).click();
  await page.getByTestId('page-knowledge').waitFor();
  await page.locator('[data-testid^="entry-"]').first().waitFor();
  await page.unroute('**/_bridge/call', bridge);
});

test('runtime values are clamped on save and read back', async () => {
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-tab-runtime').click();
  const retries = page.getByTestId('runtime-reconnectMaxRetries');
  const handshake = page.getByTestId('runtime-handshakeTimeoutSec');
  await page.waitForFunction(() => document.querySelector('[data-testid="runtime-reconnectMaxRetries"]')?.value === '5');
  await retries.fill('99');
  await handshake.fill('1.4');
  await page.getByTestId('settings-runtime').getByRole('button', { name: 'Save' }).click();
  await notice().getByText('Saved').waitFor();
  await closeNotices();
  assert.equal(await retries.inputValue(), '50');
  assert.equal(await handshake.inputValue(), '3');
  const stored = await stack.call(`${SVC}/agentsvc.Service.GetClientRuntime`);
  assert.equal(stored.reconnect_max_retries, 50);
  assert.equal(stored.handshake_timeout_sec, 3);

  // The session overrides are saved with them, by the same button.
  await page.getByTestId('runtime-maxTurns').fill('1500');
  await page.getByTestId('runtime-contextWarningPct').fill('70.4');
  await page.getByTestId('settings-runtime').getByRole('button', { name: 'Save' }).click();
  await notice().getByText('Saved').waitFor();
  await closeNotices();
  assert.equal(await page.getByTestId('runtime-maxTurns').inputValue(), '1000');
  const overrides = await stack.call(`${SVC}/agentsvc.Service.GetSessionOverrides`);
  assert.equal(overrides.max_turns, 1000);
  assert.equal(overrides.context_warning_pct, 70);

  await page.reload();
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-tab-runtime').click();
  await page.waitForFunction(() => document.querySelector('[data-testid="runtime-reconnectMaxRetries"]')?.value === '50');
  await page.waitForFunction(() => document.querySelector('[data-testid="runtime-contextWarningPct"]')?.value === '70');
});

test('the database moves to a new folder and back without losing data', async () => {
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-tab-storage').click();
  const path = page.getByTestId('storage-path');
  await page.waitForFunction(() => (document.querySelector('[data-testid="storage-path"]')?.textContent ?? '-') !== '-');
  const original = await path.textContent();
  const name = original.split('/').pop();
  const folder = join(stack.home, 'moved-db');

  mkdirSync(folder, { recursive: true });

  // In a browser tab the save dialog is the page-drawn picker: it opens beside the database,
  // offering the file's own name.
  await page.getByRole('button', { name: 'Change location…' }).click();
  const picker = page.getByTestId('file-picker');
  const location = picker.getByTestId('picker-location');
  await page.waitForFunction((p) => document.querySelector('[data-testid=picker-location]')?.value === p, original.slice(0, -name.length - 1));
  assert.equal(await picker.getByLabel('File name').inputValue(), name);
  await location.fill(folder);
  await location.press('Enter');
  await page.waitForFunction((p) => document.querySelector('[data-testid=picker-location]')?.value === p, folder);
  await picker.getByTestId('picker-accept').click();
  await picker.waitFor({ state: 'detached' });
  await page.getByTestId('storage-path').getByText(`${folder}/${name}`).waitFor();
  assert.ok(existsSync(join(folder, name)));
  const projects = await stack.call(`${SVC}/projectsvc.Service.ListProjects`);
  assert.deepEqual(projects.map((p) => p.name), ['billing-api'], 'the moved database still holds the project');

  await closeNotices();
  await page.getByRole('button', { name: 'Reset to default' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Reset to default' }).click();
  await page.getByTestId('storage-path').getByText(original, { exact: true }).waitFor();
  await page.getByRole('button', { name: 'Reset to default' }).waitFor({ state: 'detached' });
  assert.deepEqual((await stack.call(`${SVC}/projectsvc.Service.ListProjects`)).map((p) => p.name), ['billing-api']);
});

test('a hook is created, tested, switched on, changed and deleted with the keyboard, its runs in the history', async () => {
  const { readFileSync } = await import('node:fs');
  const out = join(stack.home, 'hook-event.json');
  const focusAndPress = async (locator, key = 'Enter') => {
    await locator.focus();
    await page.keyboard.press(key);
  };
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  await focusAndPress(page.getByTestId('settings-tab-hooks'));
  const section = page.getByTestId('settings-hooks');
  await section.getByText('No hooks yet.', { exact: false }).waitFor();

  await focusAndPress(section.getByRole('button', { name: 'New hook' }));
  const dialog = page.getByRole('dialog', { name: 'New hook' });
  await page.keyboard.type('Keep the event');
  // The event list: opened, moved through and chosen with the keys.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.getByRole('option', { name: 'Session starts' }).waitFor();
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.getByRole('option', { name: 'Session starts' }).waitFor({ state: 'detached' });
  await dialog.getByRole('textbox', { name: 'Command' }).focus();
  await page.keyboard.type(`printf '%s' "$FENWYR_HOOK_EVENT" > '${out}'`);
  await page.keyboard.press('Tab');
  await page.keyboard.type('5000');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });

  const card = section.locator('[data-testid^="hook-card-"]', { hasText: 'Keep the event' });
  await card.getByText('Time-out: 5 s').waitFor();
  const [stored] = await stack.call(`${SVC}/hooksvc.Service.ListHooks`);
  assert.equal(stored.event, 'session_start');
  assert.equal(stored.enabled, false, 'a new hook starts switched off');

  await focusAndPress(card.getByRole('button', { name: 'Test' }));
  await card.getByTestId('hook-test-result').getByText(/^The test run succeeded in \d+ ms\./).waitFor();
  const event = JSON.parse(readFileSync(out, 'utf8'));
  assert.equal(event.type, 'session_start');
  assert.deepEqual(event.payload, { hook_id: stored.id, note: '手动测试触发', test: true });
  const runs = page.getByTestId('hook-runs');
  await runs.getByTestId('hook-run').filter({ hasText: 'Succeeded' }).getByText('Test').waitFor();

  await focusAndPress(card.getByRole('switch', { name: 'Enabled: "Keep the event"' }), 'Space');
  await page.waitForFunction(() => document.querySelector('[role=switch]')?.checked === true);
  assert.equal((await stack.call(`${SVC}/hooksvc.Service.ListHooks`))[0].enabled, true);

  await focusAndPress(card.getByRole('button', { name: 'Edit' }));
  const edit = page.getByRole('dialog', { name: 'Edit "Keep the event"' });
  await edit.getByRole('textbox', { name: 'Command' }).fill('echo failing; exit 3');
  await focusAndPress(edit.getByRole('button', { name: 'Save' }));
  await edit.waitFor({ state: 'detached' });
  await focusAndPress(card.getByRole('button', { name: 'Test' }));
  await card.getByTestId('hook-test-result').getByText('The command exited with code 3.', { exact: false }).waitFor();
  await runs.getByTestId('hook-run').filter({ hasText: 'Failed' }).getByText('3', { exact: true }).waitFor();

  // A webhook address that is not http(s) is refused before anything is sent.
  await focusAndPress(section.getByRole('button', { name: 'New hook' }));
  const webhook = page.getByRole('dialog', { name: 'New hook' });
  await page.keyboard.type('Chat');
  await webhook.getByRole('combobox', { name: /^Action/ }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('option', { name: 'Webhook' }).focus();
  await page.keyboard.press('Enter');
  await webhook.getByRole('textbox', { name: 'Webhook URL' }).fill('ftp://chat.example/hook');
  await focusAndPress(webhook.getByRole('button', { name: 'Save' }));
  await webhook.getByText('Enter an address that begins with http:// or https://.').waitFor();
  await focusAndPress(webhook.getByRole('button', { name: 'Cancel' }));
  await webhook.waitFor({ state: 'detached' });
  assert.equal((await stack.call(`${SVC}/hooksvc.Service.ListHooks`)).length, 1);

  await focusAndPress(card.getByRole('button', { name: 'Delete' }));
  const ask = page.getByRole('dialog', { name: 'Delete the hook "Keep the event"? Its run history stays.' });
  await focusAndPress(ask.getByRole('button', { name: 'Delete' }));
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await stack.call(`${SVC}/hooksvc.Service.ListHooks`), []);
  assert.equal((await stack.call(`${SVC}/hooksvc.Service.ListExecutions`, '', 100)).length, 2);

  // The same section in Chinese.
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'zh-CN');
  await page.reload();
  await page.getByTestId('title-bar').getByRole('button', { name: '设置' }).click();
  await page.getByTestId('settings-tab-hooks').click();
  await page.getByTestId('settings-hooks').getByRole('button', { name: '新建钩子' }).waitFor();
  await page.getByTestId('hook-runs').getByRole('heading', { name: '运行历史' }).waitFor();
  await page.getByTestId('hook-runs').getByText('命令以退出码 3 结束。').waitFor();
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'en-US');
  await page.reload();
});


test('deleting the only entry of the last knowledge page shows the page before it', async () => {
  const collection = await stack.call(`${SVC}/knowledgesvc.Service.UpsertCollection`, '', 'Paged', '', []);
  const [, total] = await stack.call(`${SVC}/knowledgesvc.Service.ListEntries`, '', '', 1, 20);
  let last = '';
  for (let n = total; n < 21 || n % 20 !== 1; n++) {
    last = `Paged entry ${n + 1}`;
    await stack.call(`${SVC}/knowledgesvc.Service.UpsertEntry`, '', collection.id, last, 'text', []);
  }
  const pages = Math.ceil((await stack.call(`${SVC}/knowledgesvc.Service.ListEntries`, '', '', 1, 20))[1] / 20);
  await openFromTitleBar(page, 'Knowledge', 'page-knowledge');
  await page.getByRole('button', { name: `Go to page ${pages}` }).click();
  const card = page.locator('[data-testid^="entry-"]').filter({ has: page.getByRole('heading', { name: last, exact: true }) });
  await card.getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await card.waitFor({ state: 'detached' });
  const entries = page.locator('[data-testid^="entry-"]');
  const empty = page.getByText('No entries yet.');
  await entries.or(empty).first().waitFor();
  assert.equal(await empty.count(), 0, 'the knowledge base is not shown as empty');
  await entries.nth(19).waitFor();
});

test('a directives draft stays when a project is picked, and a project never shows another one\'s text', async () => {
  for (const name of ['notes-a', 'notes-b']) {
    const folder = join(stack.home, 'projects', name);
    mkdirSync(folder, { recursive: true });
    await stack.call(`${SVC}/projectsvc.Service.AddProject`, name, folder);
  }
  const folderA = join(stack.home, 'projects', 'notes-a');
  await stack.call(`${SVC}/agentsvc.Service.SetProjectUserDirectives`, folderA, 'Answer in French.');
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-tab-directives').click();
  const section = page.getByTestId('settings-directives');
  const global = page.getByTestId('directives-global');
  const project = page.getByTestId('directives-project');
  await global.and(page.locator(':enabled')).waitFor();
  await global.fill('Unsaved: never restart nginx.');
  await section.getByRole('combobox', { name: 'Project' }).click();
  await page.getByRole('option', { name: 'notes-a' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=directives-project]')?.value === 'Answer in French.');
  assert.equal(await global.inputValue(), 'Unsaved: never restart nginx.', 'the typed global text is kept');

  // While the other project's text is read, the editor does not offer the first one's.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let asked;
  const askedOnce = new Promise((resolve) => (asked = resolve));
  const bridge = await replaceCalls(page, { project: `${SVC}/agentsvc.Service.GetProjectUserDirectives` }, async () => {
    asked();
    await held;
    return undefined;
  });
  await section.getByRole('combobox', { name: 'Project' }).click();
  await page.getByRole('option', { name: 'notes-b' }).click();
  await askedOnce;
  assert.notEqual(await project.inputValue(), 'Answer in French.');
  assert.ok(await project.isDisabled(), 'nothing can be saved into the second project before its text is read');
  release();
  await project.and(page.locator(':enabled')).waitFor();
  assert.equal(await project.inputValue(), '');
  await page.unroute('**/_bridge/call', bridge);
  assert.equal(await global.inputValue(), 'Unsaved: never restart nginx.');
});

test('lists and counts that could not be read are not shown as empty', async () => {
  const names = {
    projects: `${SVC}/projectsvc.Service.ListProjects`,
    sessions: `${SVC}/historysvc.Service.ListSessions`,
    timeline: `${SVC}/projectsvc.Service.ListTimelineEvents`,
    collections: `${SVC}/knowledgesvc.Service.ListCollections`,
  };
  const failing = new Set(['projects', 'sessions']);
  const bridge = await replaceCalls(page, names, (which) => (failing.has(which) ? { error: 'sqlite: disk I/O error' } : undefined));
  const emptyTexts = ['No sessions yet', 'No saved sessions yet', 'Add a project first', 'No activity yet', 'Never diagnosed', '0 sessions'];
  const noEmptyText = async (where) => {
    for (const text of emptyTexts) assert.equal(await page.getByText(text).count(), 0, `${where}: "${text}"`);
  };
  await page.reload();
  await page.getByTestId('page-home').waitFor();
  await page.getByTestId('home-projects').getByTestId('load-failure').waitFor();
  await page.getByTestId('home-recent').getByTestId('load-failure').waitFor();
  await noEmptyText('home');
  await page.getByRole('button', { name: 'View all' }).click();
  await page.getByTestId('page-sessions').getByTestId('load-failure').waitFor();
  await noEmptyText('history');

  failing.delete('projects');
  failing.add('timeline');
  await openFromTitleBar(page, 'Workspaces', 'page-workspaces');
  const card = page.locator('[data-testid^="project-"]', { hasText: 'notes-a' });
  await card.waitFor();
  await noEmptyText('workspaces');
  await card.getByRole('button', { name: /notes-a/ }).click();
  const detail = page.getByTestId('page-workspace-detail');
  await detail.getByRole('heading', { level: 1, name: 'notes-a' }).waitFor();
  await detail.getByTestId('load-failure').nth(1).waitFor();
  await noEmptyText('workspace overview');

  // A new entry's dialog does not say there is no collection when they could not be read.
  failing.add('collections');
  await page.reload();
  await openFromTitleBar(page, 'Knowledge', 'page-knowledge');
  await page.getByRole('button', { name: 'New entry' }).click();
  const editor = page.getByRole('dialog');
  await editor.getByTestId('load-failure').waitFor();
  assert.equal(await editor.getByText('There is no collection').count(), 0);
  await editor.getByRole('button', { name: 'Cancel' }).click();
  await page.unroute('**/_bridge/call', bridge);
});

test('a sign-out that fails says so and leaves the user signed in', async () => {
  const refusal = { error: 'authsvc: clear auth state: credstore: remove credentials: read-only file system' };
  const bridge = await replaceCalls(page, { logout: `${SVC}/authsvc.service.Logout` }, () => refusal);
  await openFromTitleBar(page, 'Home', 'page-home');
  await page.getByTestId('title-bar').getByRole('button', { name: /· Sign out$/ }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Sign out' }).click();
  const signedOut = page.locator('main[data-route="auth-required"]');
  await notice().or(signedOut).first().waitFor();
  assert.equal(await signedOut.count(), 0, 'the page does not claim the user signed out');
  assert.equal(await notice().count(), 1);
  await page.unroute('**/_bridge/call', bridge);
  await closeNotices();
  await page.getByTestId('page-home').waitFor();
});

test('a theme, language or display choice that could not be stored says so and is taken back', async () => {
  const bridge = await replaceCalls(page, 
    {
      theme: `${SVC}/appsettings.Service.SetThemeChoice`,
      locale: `${SVC}/appsettings.Service.SetLocaleChoice`,
      pref: `${SVC}/preferences.Service.Set`,
    },
    () => ({ error: 'sqlite: disk I/O error' }),
  );
  const pick = (name, option) => async () => {
    await page.getByRole('combobox', { name }).click();
    await page.getByRole('option', { name: option }).click();
  };
  const logo = () => page.getByLabel('Show the logo');
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings' }).click();
  for (const [section, choose, shown] of [
    ['personalization', pick('Theme', 'Obsidian'), () => page.evaluate(() => document.documentElement.dataset.theme)],
    ['language', pick('Language', '简体中文'), () => page.evaluate(() => document.documentElement.lang)],
    ['personalization', () => logo().click(), () => logo().isChecked()],
  ]) {
    await page.getByTestId(`settings-tab-${section}`).click();
    const before = await shown();
    await choose();
    await notice().waitFor();
    assert.equal(await shown(), before, `${section}: the page does not show the choice as made`);
    await closeNotices();
  }
  await page.unroute('**/_bridge/call', bridge);
});

test('the scheduled task editor does not say there are no projects when they could not be read', async () => {
  const folder = join(stack.home, 'projects', 'nightly');
  mkdirSync(folder, { recursive: true });
  const project = await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'nightly', folder);
  await stack.call(`${SVC}/scheduledsvc.Service.UpsertScheduledTask`, {
    id: '', name: 'Nightly check', schedule_kind: 'interval', interval_seconds: 3600, cron_expr: '',
    project_id: project.id, project_root: folder, user_prompt: 'Check the disks.', model_family: 'standard', enabled: true,
  });
  const bridge = await replaceCalls(page, { projects: `${SVC}/projectsvc.Service.ListProjects` }, () => ({ error: 'sqlite: disk I/O error' }));
  await page.reload();
  await openFromTitleBar(page, 'Scheduled Tasks', 'page-scheduled-tasks');
  await page.getByRole('button', { name: 'Edit "Nightly check"' }).click();
  const editor = page.getByRole('dialog');
  await editor.getByTestId('load-failure').or(editor.getByText('You have no projects yet')).first().waitFor();
  for (const text of ['You have no projects yet', 'not a project on this computer']) {
    assert.equal(await editor.getByText(text).count(), 0, text);
  }
  await editor.getByRole('button', { name: 'Cancel' }).click();
  await page.unroute('**/_bridge/call', bridge);
});
