// Tool calls of a diagnosis session, answered from the window against the fake service: writes
// approved once and for the session, a delete denied, a write reverted from the view, plan mode,
// and two live sessions side by side. Files are checked on disk, answers in the service's log.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  control,
  openSessionViewFromHome,
  sentFrames,
  serviceCalls,
  startLiveStack,
  toolCall,
  toolResultOf,
  waitForFrames,
} from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const AGENT = `${SVC}/agentsvc.Service`;

let stack;
let page;
let live = true;

const WORDS = {
  'en-US': {
    home: 'Home', start: 'Start diagnosis', project: 'Project', revert: 'Revert', reverted: (p) => `Reverted ${p}`,
    newSession: 'New session', confirm: 'Start', running: 'Running', untitled: 'Untitled',
  },
  'zh-CN': {
    home: '首页', start: '开始诊断', project: '项目', revert: '撤销', reverted: (p) => `已撤销 ${p}`,
    newSession: '新建会话', confirm: '开始', running: '运行中', untitled: '未命名',
  },
};

before(async () => {
  ({ stack, page, live } = await startLiveStack());
});

after(async () => {
  await stack?.stop();
});

async function addProject(name) {
  const folder = join(stack.home, name);
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, name, folder);
  return folder;
}

async function useLocale(locale) {
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await page.reload();
  await page.waitForFunction((l) => document.documentElement.lang === l, locale);
  await page.getByTestId('welcome').waitFor();
}

const script = (steps) => control(stack, '/control/session/script', { steps });
const frameCount = async (kind) => (await serviceCalls(stack))[`SessionFrame:${kind}`] ?? 0;
const waitFrames = (kind, count) => waitForFrames(stack, kind, count);
const allFrames = (kind) => sentFrames(stack, kind);
const resultOf = (callId) => toolResultOf(stack, callId);
const call = (callId, tool, args) => toolCall(callId, tool, args);

// Home's quick start opens an empty view; the project is chosen on it and the request sent.
async function startFromHome(words, project, prompt) {
  const view = await openSessionViewFromHome(page, words, project);
  await view.getByTestId('diagnosis-input').fill(prompt);
  await view.getByTestId('diagnosis-send').click();
  return view;
}

const ORIGINAL = Buffer.from('line one\r\nzwei – drei\n\u00ff\u0000tail', 'latin1');

for (const locale of ['en-US', 'zh-CN']) {
  test(`writes are approved once and for the session, a delete is denied, a write is reverted (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const folder = await addProject(`tools-${locale}`);
    writeFileSync(join(folder, 'a.txt'), ORIGINAL);
    await useLocale(locale);
    const results = await frameCount('tool_result');
    await script([
      { wait: 'skill_load' },
      call('w-once', 'write_file', { path: 'a.txt', content: 'changed once\n' }),
      { wait: 'tool_result' },
      call('w-session', 'write_file', { path: 'b.txt', content: 'first\n' }),
      { wait: 'tool_result' },
      call('w-again', 'write_file', { path: 'b.txt', content: 'second\n' }),
      { wait: 'tool_result' },
      call('d-denied', 'delete_file', { path: 'a.txt' }),
      { wait: 'tool_result' },
      { send: { text: { content: 'All done.' } } },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    const view = await startFromHome(words, `tools-${locale}`, 'Tidy the notes');
    const card = (id) => view.locator(`[data-testid="authz-card"][data-call-id="${id}"]`);

    await card('w-once').getByTestId('authz-once').click();
    await waitFrames('tool_result', results + 1);
    assert.equal((await resultOf('w-once')).ok, true);
    assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'changed once\n');

    await card('w-session').getByTestId('authz-session').click();
    // The session-wide approval covers the next write without asking again.
    await waitFrames('tool_result', results + 3);
    assert.equal((await resultOf('w-again')).ok, true);
    assert.equal(readFileSync(join(folder, 'b.txt'), 'utf8'), 'second\n');
    assert.equal(await card('w-again').count(), 0);

    await card('d-denied').getByTestId('authz-deny').click();
    await waitFrames('tool_result', results + 4);
    const denied = await resultOf('d-denied');
    assert.notEqual(denied.ok, true);
    assert.match(denied.output, /denied/);
    assert.deepEqual(readFileSync(join(folder, 'a.txt')), Buffer.from('changed once\n'));

    await view.getByText('All done.').waitFor();
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
    assert.equal(await view.getByTestId('authz-card').count(), 0);

    // The first write is rolled back from the file list, after the session has ended.
    const change = view.getByTestId('file-change').filter({ hasText: 'a.txt' });
    await change.getByRole('button', { name: words.revert }).click();
    await page.getByRole('dialog').getByRole('button', { name: words.revert, exact: true }).click();
    await page.getByText(words.reverted('a.txt')).waitFor();
    await view.locator('[data-testid="file-change"][data-status="reverted"]').filter({ hasText: 'a.txt' }).waitFor();
    assert.deepEqual(readFileSync(join(folder, 'a.txt')), ORIGINAL);
    assert.equal(readFileSync(join(folder, 'b.txt'), 'utf8'), 'second\n');

    // Opened again from the history, the change is as it was left: reverted, with nothing to revert.
    await page.getByTestId('title-bar').getByRole('button', { name: words.home, exact: true }).click();
    const [saved] = (await stack.call(`${SVC}/historysvc.Service.ListSessions`, 1, 5, folder)).items;
    await page.getByTestId('history-sidebar').getByRole('button').filter({ hasText: saved.title || words.untitled }).first().click();
    const reopened = page.getByTestId('page-diagnosis');
    await reopened.locator('[data-testid="file-change"][data-status="reverted"]').filter({ hasText: 'a.txt' }).waitFor();
    const again = reopened.getByTestId('file-change').filter({ hasText: 'a.txt' });
    assert.equal(await again.getByRole('button', { name: words.revert }).count(), 0);
    await reopened.locator('[data-testid="file-change"][data-status="active"]').filter({ hasText: 'b.txt' }).first().waitFor();
  });
}

for (const locale of ['en-US', 'zh-CN']) {
  test(`in plan mode writes are refused until the plan is approved (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const folder = await addProject(`planned-${locale}`);
    await useLocale(locale);
    const results = await frameCount('tool_result');
    await script([
      { wait: 'skill_load' },
      call('p-enter', 'enter_plan_mode', {}),
      { wait: 'tool_result' },
      call('p-early', 'write_file', { path: 'plan.txt', content: 'too early\n' }),
      { wait: 'tool_result' },
      call('p-exit', 'exit_plan_mode', { plan: '1. Write plan.txt' }),
      { wait: 'tool_result' },
      call('p-write', 'write_file', { path: 'plan.txt', content: 'planned\n' }),
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    const view = await startFromHome(words, `planned-${locale}`, 'Plan first');
    await waitFrames('tool_result', results + 2);
    const early = await resultOf('p-early');
    assert.notEqual(early.ok, true);
    assert.match(early.output, /plan mode/);
    assert.equal(existsSync(join(folder, 'plan.txt')), false);

    const plan = view.getByTestId('authz-card').filter({ hasText: 'Write plan.txt' });
    await plan.waitFor();
    await plan.getByTestId('authz-once').click();
    await waitFrames('tool_result', results + 3);
    assert.equal((await resultOf('p-exit')).ok, true);

    await view.locator('[data-testid="authz-card"][data-call-id="p-write"]').getByTestId('authz-once').click();
    await waitFrames('tool_result', results + 4);
    assert.equal((await resultOf('p-write')).ok, true);
    assert.equal(readFileSync(join(folder, 'plan.txt'), 'utf8'), 'planned\n');
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
  });
}

// Home's quick start attaches to the running session, so the second one is started from the
// sidebar's new-session dialog, its folder chosen with the page-drawn picker.
test('two live sessions in two projects run at once; each is steered, one is stopped', async (t) => {
  if (!live) return t.skip('live sessions are not bound in this build');
  const words = WORDS['en-US'];
  await addProject('first-project');
  const second = await addProject('second-project');
  await useLocale('en-US');
  const steers = await frameCount('steer_request');
  const cancels = await frameCount('cancel');
  // One script per stream, in the order the streams open; "{{prompt}}" tells them apart.
  for (const ending of [[{ wait: 'cancel' }, { end: 'ok' }], [{ send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' }]]) {
    await script([
      { wait: 'skill_load' },
      { send: { text: { content: 'Working on {{prompt}}' } } },
      { wait: 'steer_request' },
      { send: { text: { content: 'Steered {{prompt}}' } } },
      ...ending,
    ]);
  }
  let view = await startFromHome(words, 'first-project', 'alpha');
  await view.getByText('Working on alpha').waitFor();
  await page.getByTestId('history-sidebar').getByRole('button', { name: words.newSession }).click();
  const picker = page.getByTestId('file-picker');
  // Typed only once the picker shows its first folder: that listing, coming later, would land
  // in the middle of the typing.
  await page.waitForFunction((home) => document.querySelector('[data-testid=picker-location]')?.value === home, stack.home);
  await picker.getByTestId('picker-location').fill(second);
  await picker.getByTestId('picker-location').press('Enter');
  await page.waitForFunction((p) => document.querySelector('[data-testid=picker-location]')?.value === p, second);
  await picker.getByTestId('picker-accept').click();
  await page.getByTestId('session-title').fill('Second');
  await page.getByRole('dialog').getByRole('button', { name: words.confirm }).click();
  view = page.getByTestId('page-diagnosis');
  await view.getByTestId('diagnosis-input').fill('beta');
  await view.getByTestId('diagnosis-send').click();
  await view.getByText('Working on beta').waitFor();
  assert.equal(await view.getByText('Working on alpha').count(), 0, 'the second view shows only its own session');
  const running = await stack.call(`${AGENT}.ListLiveSessions`);
  assert.equal(running.filter((s) => s.running).length, 2, JSON.stringify(running));

  await view.getByTestId('diagnosis-input').fill('beta, look at the logs');
  await view.getByTestId('diagnosis-steer').click();
  await view.getByText('Steered beta').waitFor();
  await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();

  // Back to the first session through the one sidebar row still marked as running.
  await page.getByTestId('history-sidebar').getByRole('button').filter({ hasText: words.running }).filter({ hasNotText: 'Second' }).click();
  view = page.getByTestId('page-diagnosis');
  await view.getByText('Working on alpha').waitFor();
  assert.equal(await view.getByText('Working on beta').count(), 0);
  await view.getByTestId('diagnosis-input').fill('alpha, check the disk');
  await view.getByTestId('diagnosis-steer').click();
  await view.getByText('Steered alpha').waitFor();
  await waitFrames('steer_request', steers + 2);
  const steered = (await allFrames('steer_request')).slice(-2).map((s) => s.message).sort();
  assert.deepEqual(steered, ['alpha, check the disk', 'beta, look at the logs']);

  await view.getByTestId('diagnosis-stop').click();
  await page.locator('[data-testid="page-diagnosis"][data-status="canceled"]').waitFor();
  await waitFrames('cancel', cancels + 1);
  assert.equal(await frameCount('cancel'), cancels + 1, 'only the stopped session was cancelled');
});
