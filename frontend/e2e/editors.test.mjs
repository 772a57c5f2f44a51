// The editors of the settings pages and the scheduled tasks, against the real client in browser
// mode: they agree on how they open and save, say a failed save inside the dialog, and keep what
// was typed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openFromTitleBar, openMain, replaceCalls, signIn, startStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';

let stack;
let page;
let folder;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'en-US');
  folder = join(stack.home, 'projects', 'editor-checks');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'editor-checks', folder);
  page = await openMain(stack);
  await signIn(stack, page);
});

after(async () => {
  await stack?.stop();
});

const focusedLabel = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el && el !== document.body ? (el.labels?.[0]?.textContent ?? el.getAttribute('aria-label') ?? el.textContent ?? '').replace(/\s*\*$/, '').trim() : 'body';
  });

async function openSettings(tab) {
  await page.getByTestId('title-bar').getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByTestId(`settings-tab-${tab}`).click();
  await page.getByTestId(`settings-${tab}`).waitFor();
}

// Each editor: how it opens, what it needs besides a name, and the bound method its save calls.
const EDITORS = [
  {
    what: 'MCP server',
    open: () => openSettings('mcp'),
    create: 'Add server',
    fill: async (d) => d.getByRole('textbox', { name: 'Command' }).fill('/usr/bin/true'),
    method: `${SVC}/mcpsvc.Service.CreateServer`,
  },
  {
    what: 'hook',
    open: () => openSettings('hooks'),
    create: 'New hook',
    fill: async (d) => d.getByRole('textbox', { name: 'Command' }).fill('true'),
    method: `${SVC}/hooksvc.Service.CreateHook`,
  },
  {
    what: 'routine',
    open: () => openSettings('routines'),
    create: 'New routine',
    fill: async () => {},
    method: `${SVC}/routinesvc.Service.UpsertRoutine`,
  },
  {
    what: 'user command',
    open: () => openSettings('skills'),
    create: 'New command',
    fill: async (d) => d.getByRole('textbox', { name: 'Prompt' }).fill('Look at the logs.'),
    method: `${SVC}/agentsvc.Service.StoreUserCommand`,
  },
  {
    what: 'scheduled task',
    open: () => openFromTitleBar(page, 'Scheduled Tasks', 'page-scheduled-tasks'),
    create: 'New task',
    fill: async (d) => {
      await d.getByRole('combobox', { name: 'Project' }).click();
      await page.getByRole('option', { name: /editor-checks/ }).click();
      await d.getByRole('textbox', { name: 'Prompt' }).fill('Check the disk.');
    },
    method: `${SVC}/scheduledsvc.Service.UpsertScheduledTask`,
  },
];

test('every editor opens with the focus in Name, saves on Enter there, and says a failed save inside the dialog by its cause', async () => {
  for (const e of EDITORS) {
    await e.open();
    await page.getByRole('button', { name: e.create, exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await focusedLabel(), 'Name', `${e.what}: the focus is in Name`);
    await e.fill(dialog);
    const name = `draft-${e.what.replace(/\s/g, '-')}`;
    await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill(name);

    let calls = 0;
    const bridge = await replaceCalls(page, { save: e.method }, () => {
      calls++;
      return { error: 'permission denied: the store is read-only' };
    });
    await dialog.getByRole('textbox', { name: 'Name', exact: true }).press('Enter');
    // An alert in the dialog, heard by a screen reader: not in a hidden part of the page.
    const alert = dialog.getByRole('alert');
    await alert.getByText('Permission denied. You do not have permission for this operation.').waitFor();
    assert.equal(await alert.evaluate((el) => el.closest('[aria-hidden="true"]') === null), true, `${e.what}: the alert is not hidden`);
    assert.equal(calls, 1, `${e.what}: Enter in Name saved once`);
    assert.equal(await page.getByTestId('notice').count(), 0, `${e.what}: no notice behind the dialog`);
    // The draft stays, and the next save goes through.
    assert.equal(await dialog.getByRole('textbox', { name: 'Name', exact: true }).inputValue(), name);
    await page.unroute('**/_bridge/call', bridge);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached', timeout: 5000 }).catch(async (err) => {
      await dialog.getByRole('button', { name: 'Details' }).click();
      console.error(await dialog.getByRole('alert').innerText());
      throw err;
    });
    await page.getByText(name, { exact: false }).first().waitFor();
  }
});

test('an editor of an item is titled by the item it edits', async () => {
  await openSettings('routines');
  const card = page.locator('[data-testid^="routine-"]', { hasText: 'draft-routine' });
  await card.getByRole('button', { name: 'Edit' }).click();
  await page.getByRole('dialog', { name: 'Edit "draft-routine"' }).waitFor();
  assert.equal(await focusedLabel(), 'Name');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
});

test('a command renamed onto a name another command holds is refused, and neither command changes', async () => {
  for (const c of await stack.call(`${SVC}/agentsvc.Service.ListUserCommands`)) {
    await stack.call(`${SVC}/agentsvc.Service.DeleteUserCommand`, c.name);
  }
  await stack.call(`${SVC}/agentsvc.Service.SaveUserCommand`, 'alpha', 'A', 'alpha prompt');
  await stack.call(`${SVC}/agentsvc.Service.SaveUserCommand`, 'beta', 'B', 'beta prompt');
  await openSettings('skills');
  const section = page.getByTestId('settings-skills');
  await section.locator('.MuiCard-root', { hasText: '/alpha' }).getByRole('button', { name: 'Edit' }).click();
  const dialog = page.getByRole('dialog', { name: 'Edit "/alpha"' });
  await dialog.waitFor();
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('/beta');
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).press('Enter');
  await dialog.getByRole('alert').getByText('A command named "/beta" already exists.', { exact: false }).waitFor();
  assert.equal(await dialog.getByRole('textbox', { name: 'Name', exact: true }).inputValue(), '/beta');
  const stored = await stack.call(`${SVC}/agentsvc.Service.ListUserCommands`);
  assert.deepEqual(
    stored.map((c) => [c.name, c.prompt]),
    [
      ['alpha', 'alpha prompt'],
      ['beta', 'beta prompt'],
    ],
  );
  // The service refuses it too, whatever list the page had.
  await assert.rejects(stack.call(`${SVC}/agentsvc.Service.StoreUserCommand`, 'alpha', 'beta', '', 'x'), /already exists/);
  // A free name renames it in one step.
  await dialog.getByRole('textbox', { name: 'Name', exact: true }).fill('gamma');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  await section.getByText('/gamma').waitFor();
  assert.deepEqual((await stack.call(`${SVC}/agentsvc.Service.ListUserCommands`)).map((c) => c.name), ['beta', 'gamma']);
});

test('after a delete, and while an update check runs, the focus stays on the page rather than its body', async () => {
  await openSettings('routines');
  const cards = page.locator('[data-testid^="routine-"]');
  await cards.first().waitFor();
  await cards.first().getByRole('button', { name: 'Delete' }).click();
  // The question's fade-out is held until the item has gone, so the page is still hidden behind
  // it when its button goes, as on a busy machine.
  const now = Date.now();
  await page.clock.install({ time: now });
  await page.clock.pauseAt(now + 20);
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  // Only what is due now runs, so the fake time stands still however long the delete takes.
  for (const until = Date.now() + 20000; (await cards.count()) > 0; ) {
    assert.ok(Date.now() < until, 'the routine was not deleted');
    await page.clock.runFor(0);
  }
  assert.equal(await page.getByRole('dialog').count(), 1);
  await page.clock.resume();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('[data-testid="settings-routines"]')), true);

  await openSettings('about');
  const check = page.getByTestId('about-check');
  await check.focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('[data-testid="about-check"]')?.disabled);
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'about-check');
});
