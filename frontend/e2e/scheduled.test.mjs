// The scheduled tasks page against the real client in browser mode and the fake service, in both
// languages: a task is made in the editor (whose checks say what is wrong), run now, its run found
// in the run history, changed to a cron schedule, switched off and deleted. The English pass uses
// the keyboard alone, the Chinese one the mouse.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { control, openFromTitleBar, openMain, signIn, startStack } from './harness.mjs';
import { until } from '../../tests/e2e/processes.mjs';

const SVC = 'fenwyr/internal/services';
const SCHEDULED = `${SVC}/scheduledsvc.Service`;

let stack;
let page;
let folder;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  page = await openMain(stack);
  await signIn(stack, page);
  folder = join(stack.home, 'projects', 'nightly-checks');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'nightly-checks', folder);
});

after(async () => {
  await stack?.stop();
});

const WORDS = {
  'en-US': {
    route: 'Scheduled Tasks', heading: 'Scheduled tasks', empty: /^No scheduled tasks yet/, create: 'New task',
    name: 'Name', interval: 'Interval in seconds', kind: 'Schedule', cron: 'By a cron expression', cronExpr: 'Cron expression',
    project: 'Project', prompt: 'Prompt', save: 'Save',
    intervalError: 'The interval must be at least 60 seconds.', projectError: 'Pick the project the task runs in.',
    cronError: 'A cron expression has five fields, for example "0 9 * * *".',
    every: 'Every 120s', cronText: 'cron: 30 8 * * 1-5', notRegistered: /^This folder is not a project on this computer/,
    runNow: (n) => `Run now: "${n}"`, history: (n) => `Run history of "${n}"`, edit: (n) => `Edit "${n}"`,
    toggle: (n) => `Run "${n}" on its schedule`, remove: (n) => `Delete "${n}"`, delete: 'Delete',
    started: /will start on this computer in a moment/, succeeded: 'Succeeded', failed: 'Failed', manual: 'Manual', refresh: 'Refresh',
    startFailed: 'The session could not start.', details: 'Details', openSession: 'Open the session of this run',
  },
  'zh-CN': {
    route: '定时任务', heading: '定时任务', empty: /^还没有定时任务/, create: '新建任务',
    name: '名称', interval: '间隔（秒）', kind: '计划方式', cron: 'cron 表达式', cronExpr: 'cron 表达式',
    project: '项目', prompt: '提示词', save: '保存',
    intervalError: '间隔至少为 60 秒。', projectError: '请选择任务运行的项目。',
    cronError: 'cron 表达式需要五个字段，例如“0 9 * * *”。',
    every: '每 120 秒', cronText: 'cron：30 8 * * 1-5', notRegistered: /^此文件夹不是这台电脑上的项目/,
    runNow: (n) => `立即运行：“${n}”`, history: (n) => `运行记录：“${n}”`, edit: (n) => `编辑“${n}”`,
    toggle: (n) => `按计划运行“${n}”`, remove: (n) => `删除“${n}”`, delete: '删除',
    started: /即将在这台电脑上开始运行/, succeeded: '成功', failed: '失败', manual: '手动', refresh: '刷新',
    startFailed: '会话无法启动。', details: '详情', openSession: '打开这次运行的会话',
  },
};

const serviceLog = async () => (await stack.context.request.get(`${stack.peerWeb}/control/scheduled/log`)).json();
const serviceTask = async (name) => (await serviceLog()).tasks.find((t) => t.name === name);

// Presses Tab until the focused element matches `locator`.
async function tabTo(locator) {
  for (let i = 0; i < 80; i++) {
    if (await locator.evaluate((el) => el === document.activeElement || el.contains(document.activeElement))) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${locator}`);
}

const escaped = (text) => new RegExp(text.replace(/[/.*+?^${}()|[\]\\]/g, '\\$&'));

for (const [locale, keyboard] of [['en-US', true], ['zh-CN', false]]) {
  const w = WORDS[locale];
  test(`a scheduled task is made, run, changed, switched off and deleted${keyboard ? ' by keyboard alone' : ''} (${locale})`, async () => {
    // Each language starts from no task, whatever an earlier test left.
    for (const task of await stack.call(`${SCHEDULED}.ListScheduledTasks`)) {
      await stack.call(`${SCHEDULED}.DeleteScheduledTask`, task.id);
    }
    await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
    await page.reload();
    await page.waitForFunction((l) => document.documentElement.lang === l, locale);
    await openFromTitleBar(page, w.route, 'page-scheduled-tasks');
    const main = page.getByTestId('page-scheduled-tasks');
    await main.getByRole('heading', { level: 1, name: w.heading }).waitFor();
    await main.getByText(w.empty).waitFor();
    const name = `nightly ${locale}`;
    // Acts on a control with the keyboard (focus, then a key) or the mouse.
    const press = async (locator, key = 'Enter') => {
      if (!keyboard) return locator.click();
      await tabTo(locator);
      await page.keyboard.press(key);
    };
    // Picks the option of a select whose name matches `option`.
    const choose = async (select, option) => {
      if (!keyboard) {
        await select.click();
        await page.getByRole('option', { name: option }).click();
        return;
      }
      await tabTo(select);
      await page.keyboard.press('ArrowDown');
      const wanted = page.getByRole('option', { name: option });
      await wanted.waitFor();
      for (let i = 0; i < 10 && !(await wanted.evaluate((el) => el === document.activeElement)); i++) {
        await page.keyboard.press('ArrowDown');
      }
      await page.keyboard.press('Enter');
      await wanted.waitFor({ state: 'detached' });
    };

    // A new task: the editor says what is missing before anything is sent.
    await press(main.getByRole('button', { name: w.create }));
    const editor = page.getByRole('dialog');
    const nameField = editor.getByLabel(w.name, { exact: true });
    await nameField.waitFor();
    if (keyboard) await page.keyboard.type(name);
    else await nameField.fill(name);
    await editor.getByRole('spinbutton', { name: w.interval }).fill('59');
    if (keyboard) await editor.getByRole('spinbutton', { name: w.interval }).press('Enter');
    else await editor.getByRole('button', { name: w.save }).click();
    await editor.getByText(w.intervalError).first().waitFor();
    await editor.getByText(w.projectError).first().waitFor();
    assert.equal(await serviceTask(name), undefined, 'nothing was sent');

    await editor.getByRole('spinbutton', { name: w.interval }).fill('120');
    await choose(editor.getByRole('combobox', { name: w.project }), escaped(folder));
    await editor.getByLabel(w.prompt).fill('  check the disk and the logs  ');
    // Meanwhile a task of a folder that is not a project here comes from elsewhere; the list read
    // after the save shows it.
    const stranger = await stack.call(`${SCHEDULED}.UpsertScheduledTask`, {
      name: `elsewhere ${locale}`, schedule_kind: 'interval', interval_seconds: 3600, project_root: '/srv/elsewhere',
      user_prompt: 'look', model_family: 'standard', enabled: true,
    });
    await press(editor.getByRole('button', { name: w.save }));
    await editor.waitFor({ state: 'detached' });
    const strangerRow = main.locator('[data-testid^="task-"]', { hasText: `elsewhere ${locale}` });
    await strangerRow.getByText(w.notRegistered).waitFor();
    // Its run is refused on this computer, and the history says why.
    await stack.call(`${SCHEDULED}.RunScheduledTaskNow`, stranger.id);
    await until('the refused run reported', async () =>
      (await serviceLog()).runs.some((r) => r.task_id === stranger.id && r.status === 'failed'));
    await press(strangerRow.getByRole('button', { name: w.history(`elsewhere ${locale}`) }));
    const refused = page.getByRole('dialog');
    await refused.getByText(w.failed, { exact: true }).waitFor();
    // The client's own words for the service stay behind the details, in whatever language.
    await refused.getByTestId('run-outcome').getByText(w.startFailed, { exact: true }).waitFor();
    const why = refused.locator('details', { hasText: w.details });
    await why.getByText(w.details, { exact: true }).click();
    await why.getByText(/发起会话失败: agentsvc: project root is not an existing directory/).waitFor();
    if (keyboard) await page.keyboard.press('Escape');
    else await refused.getByRole('button', { name: locale === 'en-US' ? 'Close' : '关闭' }).click();
    await refused.waitFor({ state: 'detached' });
    await stack.call(`${SCHEDULED}.DeleteScheduledTask`, stranger.id);

    const row = main.locator('[data-testid^="task-"]', { hasText: name });
    await row.getByText(w.every).waitFor();
    // The project by its name, not its folder.
    await row.getByText('nightly-checks', { exact: true }).waitFor();
    assert.equal(await row.getByText(folder).count(), 0);
    const stored = await until('the task at the service', () => serviceTask(name));
    assert.deepEqual([stored.scheduleKind, stored.intervalSeconds, stored.projectRoot, stored.userPrompt, stored.modelFamily, stored.enabled],
      [1, 120, folder, '  check the disk and the logs  ', 'standard', true]);

    // Run now: it runs on this computer and appears in the run history with its session.
    await control(stack, '/control/session/script', { steps: [
      { wait: 'skill_load' },
      { send: { text: { kind: 'system', content: JSON.stringify({ event: 'diag:status', data: { session_id: `srv-page-${locale}` } }) } } },
      { send: { end: { reason: 'REASON_NORMAL', message: 'done' } } },
      { end: 'ok' },
    ] });
    await press(row.getByRole('button', { name: w.runNow(name) }));
    await page.getByTestId('notice').getByText(w.started).waitFor();
    await press(row.getByRole('button', { name: w.history(name) }));
    const runs = page.getByRole('dialog');
    await until('the run succeeded', async () => {
      if (await runs.getByText(w.succeeded, { exact: true }).count()) return true;
      await runs.getByRole('button', { name: w.refresh }).click();
      return false;
    });
    const runRow = runs.locator('[data-testid^="run-"]').first();
    await runRow.getByText(w.manual, { exact: true }).waitFor();
    // The session is offered in words, not by the service's id for it.
    await runRow.getByRole('button', { name: w.openSession }).waitFor();
    assert.equal(await runRow.getByText(`srv-page-${locale}`).count(), 0);
    // The run's session is named after its task.
    const live = await stack.call(`${SVC}/agentsvc.Service.ListLiveSessions`);
    assert.equal(live.find((s) => s.server_session_id === `srv-page-${locale}`)?.title, name);
    if (keyboard) await page.keyboard.press('Escape');
    else await runs.getByRole('button', { name: locale === 'en-US' ? 'Close' : '关闭' }).click();
    await runs.waitFor({ state: 'detached' });

    // A cron schedule of four fields is refused; five are saved.
    await press(row.getByRole('button', { name: w.edit(name) }));
    await choose(editor.getByRole('combobox', { name: w.kind }), w.cron);
    const cron = editor.getByRole('textbox', { name: w.cronExpr });
    await cron.fill('30 8 * *');
    if (keyboard) await cron.press('Enter');
    else await editor.getByRole('button', { name: w.save }).click();
    await editor.getByText(w.cronError).first().waitFor();
    await cron.fill('30 8 * * 1-5');
    if (keyboard) await cron.press('Enter');
    else await editor.getByRole('button', { name: w.save }).click();
    await editor.waitFor({ state: 'detached' });
    await row.getByText(w.cronText).waitFor();
    assert.equal((await serviceTask(name)).scheduleKind, 2);

    // Switched off: the service has it so, and the page shows no next run.
    await press(row.getByLabel(w.toggle(name)), 'Space');
    await until('the task switched off', async () => (await serviceTask(name)).enabled === false);
    await until('no next run shown', async () => (await row.getByTestId('next-run').textContent()) === '-');

    // Deleted after confirming.
    await press(row.getByRole('button', { name: w.remove(name) }));
    await press(page.getByRole('dialog').getByRole('button', { name: w.delete, exact: true }));
    await row.waitFor({ state: 'detached' });
    assert.equal(await serviceTask(name), undefined);
  });
}
