// A diagnosis session driven from the window against the fake service: the service's side is
// played from a script, the user's side by the mouse or the keyboard alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { control, startLiveStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';

let stack;
let page;
let live = true;

before(async () => {
  ({ stack, page, live } = await startLiveStack());
  if (!live) return;
  const folder = join(stack.home, 'disk-project');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'disk-project', folder);
  await page.reload();
  await page.getByTestId('welcome').waitFor();
});

after(async () => {
  await stack?.stop();
});

const HOSTILE = [
  '<script>window.__pwned = 1</script>',
  '<img src=x onerror="window.__pwned = 1">',
  '[click me](javascript:window.__pwned=1)',
  '<svg onload="window.__pwned = 1"></svg>',
].join('\n\n');

const ASK = JSON.stringify({
  questions: [{ question: 'Which disk?', header: 'Disk', options: [{ label: '/dev/sda' }, { label: '/dev/sdb', default: true }] }],
});

const script = (steps) => control(stack, '/control/session/script', { steps });
const frames = async (kind) => {
  const log = await (await stack.context.request.get(`${stack.peerWeb}/control/session/log`)).json();
  return log.streams.at(-1).frames.filter((f) => f.kind === kind);
};

const WORDS = {
  'en-US': {
    home: 'Home', start: 'Start diagnosis', project: 'Project', answered: 'Answered', queued: 'Queued',
    stopped: '[Stop] Requested cancellation for the current diagnosis.',
  },
  'zh-CN': { home: '首页', start: '开始诊断', project: '项目', answered: '已回答', queued: '已排队', stopped: '[停止] 已请求取消当前诊断。' },
};

async function useLocale(locale) {
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await page.reload();
  await page.waitForFunction((l) => document.documentElement.lang === l, locale);
  await page.getByTestId('welcome').waitFor();
}

// Home's quick start opens an empty view; the project is chosen on it.
async function newSession(words) {
  await page.evaluate(() => (window.__pwned = 0));
  await page.getByTestId('title-bar').getByRole('button', { name: words.home, exact: true }).click();
  await page.getByTestId('home-quick').getByRole('button', { name: words.start }).click();
  const view = page.getByTestId('page-diagnosis');
  await view.waitFor();
  await view.getByRole('combobox', { name: words.project }).click();
  await page.getByRole('option', { name: 'disk-project' }).click();
  return view;
}

for (const [keyboard, locale] of [
  [false, 'en-US'],
  [true, 'en-US'],
  [false, 'zh-CN'],
]) {
  test(`a session streams, asks, is steered and stopped${keyboard ? ', by keyboard alone' : ''} (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    await useLocale(locale);
    await script([
      { wait: 'skill_load' },
      { send: { text: { content: 'Checking **the disk**' } } },
      { send: { text: { content: HOSTILE } } },
      { send: { tool_call: { call_id: 'ask-1', tool: 'ask_user_question', args_json: ASK } } },
      { wait: 'tool_result' },
      { send: { text: { content: 'Thanks for answering.' } } },
      { wait: 'steer_request' },
      { send: { text: { content: 'Steered.' } } },
      { wait: 'cancel' },
      { end: 'ok' },
    ]);
    const view = await newSession(words);
    const input = view.getByTestId('diagnosis-input');
    await input.fill('Why is the disk full?');
    if (keyboard) await input.press('Enter');
    else await view.getByTestId('diagnosis-send').click();

    await view.getByText('the disk', { exact: true }).waitFor();
    assert.equal(await view.locator('strong', { hasText: 'the disk' }).count(), 1);
    const transcript = view.getByTestId('transcript');
    assert.equal(await transcript.locator('script, svg[onload], img[onerror], a[href^="javascript"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), 0);

    const ask = view.getByTestId('ask-card');
    await ask.waitFor();
    assert.equal(await ask.getByRole('radio', { name: '/dev/sdb' }).isChecked(), true);
    if (keyboard) {
      await ask.getByRole('radio', { name: '/dev/sdb' }).focus();
      await page.keyboard.press('ArrowUp');
      await ask.getByTestId('ask-submit').focus();
      await page.keyboard.press('Enter');
    } else {
      await ask.getByRole('radio', { name: '/dev/sda' }).check();
      await ask.getByTestId('ask-submit').click();
    }
    await ask.getByTestId('ask-state').getByText(words.answered).waitFor();
    await view.getByText('Thanks for answering.').waitFor();
    const results = await frames('tool_result');
    assert.match(JSON.stringify(results.at(-1).body), /dev\/sda/);

    await input.fill('Look at /var/log too');
    if (keyboard) await input.press('Enter');
    else await view.getByTestId('diagnosis-steer').click();
    await view.getByText('Steered.').waitFor();
    const steer = (await frames('steer_request')).at(-1).body;
    assert.equal(steer.message, 'Look at /var/log too');
    assert.equal(steer.position, 'back');
    await view.getByTestId('msg-user').filter({ hasText: 'Look at /var/log too' }).getByText(words.queued).waitFor();

    if (keyboard) {
      await view.getByTestId('diagnosis-stop').focus();
      await page.keyboard.press('Enter');
    } else await view.getByTestId('diagnosis-stop').click();
    await view.getByText(words.stopped).waitFor();
    await page.locator('[data-testid="page-diagnosis"][data-status="canceled"]').waitFor();
    assert.equal((await frames('cancel')).at(-1).body.reason, 'user_cancelled');
  });
}
