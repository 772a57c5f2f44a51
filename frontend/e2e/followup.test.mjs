// A request asked in the view that ran the session, after its run ended: the view follows the
// run that continues the session, live, and the sidebar lists the session once. The service's
// side is played from scripts; each further Send opens exactly one stream.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { answer, secondAnswer } from './followup-scripts.mjs';
import { control, openSessionViewFromHome, sentFrames, serviceCalls, startLiveStack, useLocale as setLocale } from './harness.mjs';

const SVC = 'fenwyr/internal/services';

let stack;
let page;
let live = true;

const WORDS = {
  'en-US': {
    home: 'Home', start: 'Start diagnosis', project: 'Project', running: 'Running', connecting: 'Connecting',
    reaching: 'Connecting to the service…', checkAgain: 'Check again',
    gaveUp: 'Not sent: the service did not answer in time, or the connection to it failed.',
    why: 'The last check gave up: the service did not answer in time, or the connection to it failed.',
  },
  'zh-CN': {
    home: '首页', start: '开始诊断', project: '项目', running: '运行中', connecting: '连接中',
    reaching: '正在连接服务…', checkAgain: '重新检查',
    gaveUp: '未发送：服务没有及时应答，或与服务的连接失败。',
    why: '上次检查放弃的原因：服务没有及时应答，或与服务的连接失败。',
  },
};

before(async () => {
  ({ stack, page, live } = await startLiveStack());
  if (!live) return;
  const folder = join(stack.home, 'follow-project');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'follow-project', folder);
});

after(async () => {
  await stack?.stop();
});

const useLocale = (locale) => setLocale(stack, page, locale);

const script = (steps) => control(stack, '/control/session/script', { steps });
const release = () => control(stack, '/control/release');
const streams = async () => (await serviceCalls(stack)).Session ?? 0;
const status = (s) => page.locator(`[data-testid="page-diagnosis"][data-status="${s}"]`).waitFor();

// The sidebar's session rows (a group's header is a list item too), each by its text.
const ROW = '[data-testid="history-sidebar"] li:has(.MuiListItemButton-root)';
const sidebarRows = () => page.locator(ROW).allInnerTexts();

async function ask(view, prompt) {
  const input = view.getByTestId('diagnosis-input');
  await input.fill(prompt);
  await view.getByTestId('diagnosis-send').click();
}

for (const locale of ['en-US', 'zh-CN']) {
  for (const streaming of [false, true]) {
    test(`a follow-up in the view that ran the session is answered live, ${streaming ? 'while it streams' : 'ending at once'} (${locale})`, async (t) => {
      if (!live) return t.skip('live sessions are not bound in this build');
      // A run held by a failed case goes on, so that the next case starts from an ended one.
      t.after(() => release());
      const words = WORDS[locale];
      await useLocale(locale);
      // The sidebar has loaded the sessions saved so far.
      const rowsBefore = (await stack.call(`${SVC}/historysvc.Service.ListSessions`, 1, 80, '')).totalItems;
      await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [ROW, rowsBefore]);
      const opened = await streams();

      await script(answer('First answer.'));
      const view = await openSessionViewFromHome(page, words, 'follow-project');
      await ask(view, 'First question');
      await view.getByText('First answer.').waitFor();
      await status('completed');
      await page.waitForFunction(
        ([sel, n]) => document.querySelectorAll(sel).length === n,
        [ROW, rowsBefore + 1],
      );

      await script(secondAnswer(streaming));
      await ask(view, 'Second question');
      await view.getByTestId('msg-user').filter({ hasText: 'Second question' }).waitFor();
      await view.getByText(streaming ? 'Second answer, first part.' : 'Second answer.').waitFor();
      if (streaming) {
        await status('streaming');
        // While it runs, the session is one row, shown running (once the list has heard of the
        // run), and no untitled row beside it.
        await page.waitForFunction(([sel, word]) => [...document.querySelectorAll(sel)].some((r) => r.innerText.includes(word)), [ROW, words.running]);
        const rows = await sidebarRows();
        assert.equal(rows.length, rowsBefore + 1, `one row for the session: ${JSON.stringify(rows)}`);
        assert.equal(rows.filter((r) => r.includes(words.running)).length, 1, JSON.stringify(rows));
        await release();
        await view.getByText('Second answer, last part.').waitFor();
      }
      await status('completed');
      assert.equal(await streams(), opened + 2, 'each Send opened one stream');
      const rows = await sidebarRows();
      assert.equal(rows.length, rowsBefore + 1, `one row for the session: ${JSON.stringify(rows)}`);

      // A third request goes the same way: one more stream, shown in this view.
      await script(answer('Third answer.'));
      await ask(view, 'Third question');
      await view.getByText('Third answer.').waitFor();
      await status('completed');
      assert.equal(await streams(), opened + 3, 'each Send opened one stream');
      assert.equal((await sidebarRows()).length, rowsBefore + 1);
      // Each request continues the session: the service is given what was said before it.
      const starts = (await sentFrames(stack, 'start')).slice(-3);
      assert.equal(starts[0].resume_session, undefined);
      assert.deepEqual(starts.slice(1).map((b) => b.resume_session?.transcript?.length), [2, 4]);
      const said = await view.getByTestId('msg-user').allInnerTexts();
      assert.deepEqual(
        said.map((s) => s.split('\n')[0]),
        ['First question', 'Second question', 'Third question'],
      );
    });
  }
}

// The service stopped (its process paused, so a connection is taken but nothing answers): the
// check before a request waits for its time-out, and the view says it is connecting all the while;
// then the notice and the page that the service cannot be reached say why.
for (const locale of ['en-US', 'zh-CN']) {
  test(`with the service unreachable, Send says at once that it connects, and why it gave up (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    await useLocale(locale);
    const opened = await streams();
    const view = await openSessionViewFromHome(page, words, 'follow-project');
    const input = view.getByTestId('diagnosis-input');
    await input.fill('Is anyone there?');
    stack.peer.kill('SIGSTOP');
    try {
      await view.getByTestId('diagnosis-send').click();
      // While the check waits, before it could have given up.
      await page.locator('[data-testid="page-diagnosis"][data-shown-status="connecting"]').waitFor();
      assert.equal((await view.getByTestId('run-status').innerText()).trim(), words.connecting);
      assert.equal((await view.getByTestId('request-status').innerText()).trim(), words.reaching);
      await page.locator('main[data-route="server-disconnected"]').waitFor();
      assert.equal((await page.getByTestId('disconnected-why').innerText()).trim(), words.why);
      await page.getByText(words.gaveUp, { exact: true }).waitFor();
    } finally {
      stack.peer.kill('SIGCONT');
    }
    await page.getByRole('button', { name: words.checkAgain }).click();
    await page.locator('main[data-route="diagnosis"]').waitFor();
    assert.equal(await streams(), opened, 'nothing was sent');
  });
}
