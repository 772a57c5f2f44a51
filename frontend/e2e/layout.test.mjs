// Every page fits its window: at a desktop width and at a narrow one, no page makes the document
// wider than the window (which would scroll the whole interface, title bar and all, sideways).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openFromTitleBar, openMain, signIn, startStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const SETTINGS = ['personalization', 'language', 'storage', 'runtime', 'routines', 'authorization', 'directives', 'skills',
  'permissionRules', 'mcp', 'hooks', 'about'];

let stack;
let page;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'en-US');
  const folder = join(stack.home, 'layout-project');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'layout-project', folder);
  await stack.call(`${SVC}/historysvc.Service.UpsertSession`, {
    id: 'layout-session', projectRoot: folder, title: 'A session with a rather long title to see where it wraps', status: 'completed',
    modelFamily: 'standard', createdAt: Date.now(),
  });
  await stack.call(`${SVC}/historysvc.Service.AppendMessage`, {
    id: 'layout-msg', sessionId: 'layout-session', role: 'user', content: 'Why is the disk full?', seq: 1, createdAt: Date.now(),
  });
  page = await openMain(stack);
  await signIn(stack, page);
  // The service's own lists need a signed-in client.
  await stack.call(`${SVC}/routinesvc.Service.UpsertRoutine`, { name: 'Be careful', instructions: 'Ask first.', enabled: true });
  await stack.call(`${SVC}/hooksvc.Service.CreateHook`, { name: 'Log the calls', event: 'post_tool_call', action: 'command', command: 'true' });
  await stack.call(`${SVC}/agentsvc.Service.SaveUserCommand`, 'triage', 'First look', 'Look at the logs first.');
  await stack.call(`${SVC}/scheduledsvc.Service.UpsertScheduledTask`, {
    name: 'Nightly check', schedule_kind: 'cron', cron_expr: '0 9 * * *', interval_seconds: 3600,
    project_root: folder, user_prompt: 'Check the disk.', model_family: 'standard', enabled: true,
  });
});

after(async () => {
  await stack?.stop();
});

// How far the document reaches past the window's right edge, in pixels.
const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

for (const width of [1280, 640]) {
  test(`no page is wider than a window ${width} px wide`, async () => {
    await page.setViewportSize({ width, height: 800 });
    const wide = [];
    const check = async (what) => {
      // Whatever the page still lays out has settled.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const by = await overflow();
      if (by <= 0) return;
      // The elements that reach past the window, to say what widened it.
      const past = await page.evaluate(() =>
        [...document.querySelectorAll('body *')]
          .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
          .slice(-3)
          .map((e) => `${e.tagName.toLowerCase()}${e.dataset.testid ? `[${e.dataset.testid}]` : ''}`),
      );
      wide.push(`${what}: ${by} px (${past.join(', ')})`);
    };
    // On a narrow window the title bar may fold its page buttons away: those are reached by the
    // home page's links and the sidebar instead, so each page is opened from the title bar while
    // it shows them.
    const pages = [
      ['Home', 'page-home'],
      ['Workspaces', 'page-workspaces'],
      ['Search', 'page-search'],
      ['Knowledge', 'page-knowledge'],
      ['Templates', 'page-templates'],
      ['Learn', 'page-learn'],
      ['Scheduled Tasks', 'page-scheduled-tasks'],
    ];
    await page.setViewportSize({ width: 1280, height: 800 });
    for (const [name, testId] of pages) {
      await openFromTitleBar(page, name, testId);
      await page.setViewportSize({ width, height: 800 });
      await check(name);
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    await openFromTitleBar(page, 'Workspaces', 'page-workspaces');
    await page.getByText('layout-project', { exact: true }).click();
    await page.getByTestId('page-workspace-detail').getByRole('heading', { level: 1 }).waitFor();
    await page.setViewportSize({ width, height: 800 });
    await check('workspace');
    for (const tab of ['ws-tab-permissions', 'ws-tab-settings']) {
      await page.locator(`#${tab}`).click();
      await check(tab);
    }

    await page.setViewportSize({ width: 1280, height: 800 });
    await openFromTitleBar(page, 'Home', 'page-home');
    await page.getByRole('button', { name: 'View all' }).click();
    await page.getByTestId('session-row-layout-session').waitFor();
    // The model as the sidebar says it.
    await page.getByTestId('session-row-layout-session').getByText('Standard', { exact: true }).waitFor();
    await page.setViewportSize({ width, height: 800 });
    await check('history');
    await page.getByTestId('session-row-layout-session').getByRole('button').click();
    await page.getByRole('menuitem', { name: 'Details' }).click();
    await page.getByTestId('transcript').waitFor();
    await check('session detail');

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId('history-sidebar').getByText('A session with a rather long title', { exact: false }).first().click();
    await page.getByTestId('page-diagnosis').getByTestId('msg-user').waitFor();
    await page.setViewportSize({ width, height: 800 });
    await check('diagnosis');

    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByTestId('title-bar').getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByTestId('page-settings').waitFor();
    await page.setViewportSize({ width, height: 800 });
    for (const section of SETTINGS) {
      await page.getByTestId(`settings-tab-${section}`).click();
      await page.getByTestId(`settings-${section}`).waitFor();
      await check(`settings ${section}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(wide, []);
  });
}
