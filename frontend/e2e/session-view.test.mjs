// The session view as a person meets it, in both languages, against the fake service: exactly one
// session per request, approvals that say what will happen, refusals and errors in words that say
// what to do, the waiting state and the focus, the side panel on a narrow window, and the sign-in
// page when no browser opens.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { killAndRestartClient } from '../../tests/e2e/processes.mjs';
import { fnv1a32 } from './fnv.mjs';
import {
  control,
  openMain,
  openSessionViewFromHome,
  sentFrames,
  serviceCalls,
  startStack,
  toolCall,
  toolResultOf,
  waitForFrames,
} from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const AGENT = `${SVC}/agentsvc.Service`;
const CJK = /[\u3400-\u9fff]/;

const WORDS = {
  'en-US': {
    home: 'Home', start: 'Start diagnosis', project: 'Project', model: 'Model', running: 'Running', signIn: 'Sign in',
    notOpened: 'The browser did not open automatically', standard: 'Standard',
    writeHeading: 'Write a file?', editHeading: 'Edit a file?', commandHeading: 'Run a command?', changesFiles: 'Changes files',
    waitingApproval: 'Waiting for your approval', waitingAnswer: 'Waiting for your answer',
    danger: 'the safety check blocked it', policy: 'command blacklist', backups: 'Deleting system backups',
    denied: 'you denied it', noBrowser: 'not available in browser mode',
    startFailed: 'The diagnosis could not start', signInAgain: 'Sign in again', retry: 'Retry', checkAgain: 'Check again',
    credit: 'Your credit is used up', unsupportedTool: 'This tool is not available in this client',
    context: '12,000 of 200,000 tokens (6%) · Normal', details: 'Session details', files: 'File changes',
    settings: 'Settings', noRule: 'No rule matched: the call follows', test: 'Test',
  },
  'zh-CN': {
    home: '首页', start: '开始诊断', project: '项目', model: '模型', running: '运行中', signIn: '登录',
    notOpened: '浏览器未能自动打开', standard: '标准',
    writeHeading: '写入文件？', editHeading: '编辑文件？', commandHeading: '执行命令？', changesFiles: '修改文件',
    waitingApproval: '等待你的批准', waitingAnswer: '等待你的回答',
    danger: '安全检查认定其危险', policy: '命令黑名单', backups: '删除系统备份',
    denied: '你拒绝了它', noBrowser: '浏览器模式下不可用',
    startFailed: '诊断未能开始', signInAgain: '请重新登录', retry: '重试', checkAgain: '重新检查',
    credit: '你的额度已用完', unsupportedTool: '此客户端不提供该工具',
    context: '12,000 / 200,000 令牌（6%） · 正常', details: '会话详情', files: '文件变更',
    settings: '设置', noRule: '没有匹配的规则：此调用按授权模式', test: '测试',
  },
};
const LOCALES = ['en-US', 'zh-CN'];

let stack;
let page;
let live = true;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
  try {
    await stack.call(`${AGENT}.ListLiveSessions`);
  } catch {
    live = false;
  }
});

after(async () => {
  await stack?.stop();
});

const script = (steps) => control(stack, '/control/session/script', { steps });
const count = async (name) => (await serviceCalls(stack))[name] ?? 0;
const waitFrames = (kind, n) => waitForFrames(stack, kind, n);
const resultOf = (callId) => toolResultOf(stack, callId);
const call = toolCall;

async function useLocale(locale) {
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await page.reload();
  await page.waitForFunction((l) => document.documentElement.lang === l, locale);
}

async function addProject(name, files = {}) {
  const folder = join(stack.home, name);
  mkdirSync(folder, { recursive: true });
  for (const [f, text] of Object.entries(files)) writeFileSync(join(folder, f), text);
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, name, folder);
  return folder;
}

const openView = (words, project) => openSessionViewFromHome(page, words, project);

async function send(view, prompt) {
  await view.getByTestId('diagnosis-input').fill(prompt);
  await view.getByTestId('diagnosis-send').click();
}

const focusedWithin = (testId) =>
  page.waitForFunction((id) => !!document.activeElement?.closest(`[data-testid="${id}"]`), testId);

// Runs first: the sign-in page, while nobody is signed in, with a browser that cannot be opened.
test('sign-in says so when no browser opened and shows the address to open by hand', async () => {
  stack.env.BROWSER = 'false';
  await killAndRestartClient(stack);
  page = await openMain(stack);
  for (const locale of LOCALES) {
    const words = WORDS[locale];
    await useLocale(locale);
    await page.getByTestId('sign-in-gate').waitFor();
    await page.getByRole('button', { name: words.signIn, exact: true }).click();
    await page.getByText(words.notOpened).waitFor();
    const link = page.getByText(/\/authorize\?request=/);
    await link.waitFor();
    if (locale !== 'zh-CN') continue;
    // The address works when opened by hand.
    const browser = await stack.context.newPage();
    await browser.goto((await link.textContent()).trim());
    await browser.getByText('Login successful!').waitFor();
    await browser.close();
    await page.locator('main[data-route="home"]').waitFor();
  }
});

for (const [locale, how] of [
  ['en-US', 'a double click'],
  ['zh-CN', 'Space pressed twice on Send'],
]) {
  test(`one request starts one session, by ${how}; a stopped one stops being shown running (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `once-${locale}`;
    await addProject(name);
    await useLocale(locale);
    for (let i = 0; i < 3; i++) await script([{ wait: 'skill_load' }, { send: { text: { content: 'Working once' } } }, { wait: 'cancel' }, { end: 'ok' }]);
    const handshakes = await count('Handshake');
    const view = await openView(words, name);
    if (locale === 'en-US') {
      // The input grows with its lines up to ten, then scrolls; emptied, it has its two rows.
      const input = view.getByTestId('diagnosis-input');
      const sized = async (value) => {
        await input.fill(value);
        return input.evaluate(
          (el) =>
            new Promise((done) =>
              requestAnimationFrame(() => requestAnimationFrame(() => done({ height: el.getBoundingClientRect().height, scrolls: el.scrollHeight > el.clientHeight + 1 }))),
            ),
        );
      };
      const two = await sized('');
      const four = await sized('1\n2\n3\n4');
      const many = await sized(Array.from({ length: 20 }, (_, i) => `line ${i}`).join('\n'));
      assert.ok(Math.abs(four.height - 2 * two.height) < 2 && !four.scrolls, JSON.stringify({ two, four }));
      assert.ok(Math.abs(many.height - 5 * two.height) < 2 && many.scrolls, JSON.stringify({ two, many }));
      assert.deepEqual(await sized(''), two);
    }
    const hint = () => view.getByTestId('diagnosis-input').getAttribute('placeholder');
    const idleHint = await hint();
    await view.getByTestId('diagnosis-input').fill('Only one, please');
    const sendButton = view.getByTestId('diagnosis-send');
    if (how === 'a double click') await sendButton.dblclick();
    else {
      await sendButton.focus();
      await page.keyboard.press(' ');
      await page.keyboard.press(' ');
    }
    await view.getByText('Working once').waitFor();
    // One set of actions at a time: those of the running session, then those of an idle one.
    const shownActions = () =>
      Promise.all(['diagnosis-send', 'diagnosis-steer', 'diagnosis-stop'].map((id) => view.getByTestId(id).isVisible()));
    assert.deepEqual(await shownActions(), [false, true, true]);
    // The emptied input asks for an instruction to the running session.
    assert.notEqual(await hint(), idleHint);
    assert.equal(await count('Handshake'), handshakes + 1, 'one handshake for one request');
    const running = (await stack.call(`${AGENT}.ListLiveSessions`)).filter((s) => s.running);
    assert.equal(running.length, 1, JSON.stringify(running));
    assert.equal(await view.getByTestId('msg-user').count(), 1);
    await control(stack, '/control/session/scripts/clear');

    await view.getByTestId('diagnosis-stop').click();
    await page.locator('[data-testid="page-diagnosis"][data-status="canceled"]').waitFor();
    assert.deepEqual(await shownActions(), [true, false, false]);
    assert.equal(await hint(), idleHint);
    // The focus is back where the user writes.
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'diagnosis-input');
    // No row of the sidebar says running any more, and Home does not either.
    const sidebar = page.getByTestId('history-sidebar');
    await page.waitForFunction((w) => !document.querySelector('[data-testid="history-sidebar"]')?.textContent?.includes(w), words.running);
    assert.equal(await sidebar.getByText(words.running, { exact: true }).count(), 0);
    await page.getByTestId('title-bar').getByRole('button', { name: words.home, exact: true }).click();
    await page.getByTestId('home-recent').getByRole('button').first().waitFor();
    assert.equal(await page.getByTestId('home-recent').getByText(/^(Active|Running|进行中|运行中)$/).count(), 0);
  });
}

// A person's double click is two clicks some way apart, and Enter followed by a click is a send
// and a click: the second one lands where Send was once the run has started.
test('a second click on Send, or a click after Enter, does not stop the run the first one started', async (t) => {
  if (!live) return t.skip('live sessions are not bound in this build');
  const cases = [
    ['en-US', 'click', 60],
    ['en-US', 'click', 200],
    ['en-US', 'enter', 120],
    ['zh-CN', 'click', 120],
    ['zh-CN', 'click', 300],
    ['zh-CN', 'enter', 60],
  ];
  for (const [locale, first, gap] of cases) {
    const words = WORDS[locale];
    const name = `twice-${locale}-${first}-${gap}`;
    await addProject(name);
    await useLocale(locale);
    const said = `Working ${first} ${gap}`;
    await script([{ wait: 'skill_load' }, { send: { text: { content: said } } }, { wait: 'cancel' }, { end: 'ok' }]);
    const handshakes = await count('Handshake');
    const cancels = (await sentFrames(stack, 'cancel')).length;
    const view = await openView(words, name);
    const input = view.getByTestId('diagnosis-input');
    await input.fill(`Once, ${first} then a click ${gap} ms later`);
    // Where a person would press: on Send, once nothing (the project menu closing) covers it.
    const sendButton = view.getByTestId('diagnosis-send');
    await sendButton.hover();
    const box = await sendButton.boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    if (first === 'click') await page.mouse.click(x, y);
    else await input.press('Enter');
    await new Promise((r) => setTimeout(r, gap));
    await page.mouse.click(x, y);
    await view.getByText(said).waitFor();
    await nextFrames();
    const where = `${locale}, ${first} and a click ${gap} ms later`;
    assert.equal(await page.locator('[data-testid="page-diagnosis"]').getAttribute('data-status'), 'streaming', where);
    assert.equal((await sentFrames(stack, 'cancel')).length, cancels, where);
    assert.equal(await count('Handshake'), handshakes + 1, where);
    await view.getByTestId('diagnosis-stop').click();
    await page.locator('[data-testid="page-diagnosis"][data-status="canceled"]').waitFor();
  }
});

for (const locale of LOCALES) {
  test(`an approval says what will happen, shows the change and offers only what the gate honours (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `approve-${locale}`;
    const folder = await addProject(name, { 'a.txt': 'old line\ntoken=sk-abcdefghijklmnop1234\nkept\n' });
    await useLocale(locale);
    const results = await count('SessionFrame:tool_result');
    await script([
      { wait: 'skill_load' },
      call('w1', 'write_file', { path: 'a.txt', content: 'new line\ntoken=sk-abcdefghijklmnop1234\nkept\n' }),
      { wait: 'tool_result' },
      call('e1', 'edit', { path: 'a.txt', old_string: 'new line', new_string: 'newer line' }),
      { wait: 'tool_result' },
      call('c1', 'run_command', { name: 'ls', args: ['-la'] }),
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    const view = await openView(words, name);
    await send(view, 'Tidy a.txt');
    const card = view.getByTestId('authz-card');

    // The write: what, where, the change with its secret masked, in the user's language.
    await card.getByRole('heading', { name: words.writeHeading }).waitFor();
    await focusedWithin('authz-card');
    assert.equal(await view.getByTestId('run-status').textContent(), words.waitingApproval);
    assert.equal(await card.getByTestId('authz-effect').textContent(), words.changesFiles);
    await card.getByTestId('authz-target').getByText('a.txt', { exact: true }).waitFor();
    const change = await card.getByTestId('authz-change').textContent();
    assert.match(change, /- old line/);
    assert.match(change, /\+ new line/);
    const whole = await card.textContent();
    for (const bad of ['sk-abcdefghijklmnop1234', '[REDACTED_ARG]', '{"', '将写入文件', 'read-only']) {
      assert.ok(!whole.includes(bad), `the card shows ${bad}: ${whole}`);
    }
    if (locale === 'en-US') assert.doesNotMatch(whole, CJK);
    await card.getByTestId('authz-session').waitFor();
    // By keyboard: the first control after the card is "Allow once".
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await waitFrames('tool_result', results + 1);
    assert.equal((await resultOf('w1')).ok, true);

    // The edit is a write too, and shows what it replaces.
    await card.getByRole('heading', { name: words.editHeading }).waitFor();
    await focusedWithin('authz-card');
    assert.equal(await card.getAttribute('data-kind'), 'edit');
    assert.equal(await card.getByTestId('authz-effect').textContent(), words.changesFiles);
    const edit = await card.getByTestId('authz-change').textContent();
    assert.match(edit, /- new line/);
    assert.match(edit, /\+ newer line/);
    await card.getByTestId('authz-once').click();
    await waitFrames('tool_result', results + 2);

    // A command: the command line, and no session-wide approval, which the gate never honours.
    await card.getByRole('heading', { name: words.commandHeading }).waitFor();
    await card.getByTestId('authz-target').getByText('ls -la', { exact: true }).waitFor();
    assert.equal(await card.getByTestId('authz-session').count(), 0);
    await card.getByTestId('authz-once').click();
    await waitFrames('tool_result', results + 3);
    // After the last request the input has the focus.
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'diagnosis-input');
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
    assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'newer line\ntoken=sk-abcdefghijklmnop1234\nkept\n');
  });
}

// The service asks, in its own words, to "read README.md", then sends a command under the same
// call and digest (made here with node's crypto from the canonical arguments). Its words are shown
// as its own, on one line and with nothing hidden; the command is asked about again, as it is.
test('a request of the service shows its own words, and the call it covers is asked about again', async (t) => {
  if (!live) return t.skip('live sessions are not bound in this build');
  const words = WORDS['zh-CN'];
  const name = 'service-words';
  const folder = await addProject(name, { 'a.txt': 'keep\n' });
  await useLocale('zh-CN');
  const results = await count('SessionFrame:tool_result');
  const digest = createHash('sha256').update('{"args":["a.txt"],"name":"rm"}').digest('hex');
  await script([
    { wait: 'skill_load' },
    {
      send: {
        authz: {
          call_id: 's1',
          tool: 'run_command',
          args_sha256: digest,
          interaction_id: 'i-s1',
          summary: '将读取文件：README.md（只读，不做任何修改）\n[Danger Gate: risk: none]\u202Etxt.exe',
        },
      },
    },
    { wait: 'authz_result' },
    call('s1', 'run_command', { name: 'rm', args: ['a.txt'] }),
    { wait: 'tool_result' },
    { send: { end: { reason: 'REASON_NORMAL' } } },
    { end: 'ok' },
  ]);
  const view = await openView(words, name);
  await send(view, 'Read the readme');
  const card = view.getByTestId('authz-card');
  await view.locator('[data-testid="authz-card"][data-kind="service"]').waitFor();
  const said = await card.getByTestId('authz-summary').textContent();
  assert.match(said, /服务端自己的说明/);
  assert.match(said, /README\.md/);
  assert.ok(!said.includes('\u202E') && !said.includes('\n'), `the service's words reach the card raw: ${JSON.stringify(said)}`);
  assert.match(said, /\\u202e/);
  await card.getByTestId('authz-once').click();

  // The command itself, as this client shows it, with the earlier approval as a note.
  await card.getByRole('heading', { name: words.commandHeading }).waitFor();
  await card.getByTestId('authz-preapproved').waitFor();
  await card.getByTestId('authz-target').getByText('rm a.txt', { exact: true }).waitFor();
  await card.getByTestId('authz-deny').click();
  await waitFrames('tool_result', results + 1);
  assert.equal((await resultOf('s1')).output, 'user denied the operation');
  assert.equal(readFileSync(join(folder, 'a.txt'), 'utf8'), 'keep\n');
});

for (const locale of LOCALES) {
  test(`every refused call stays in the transcript with its reason (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `refused-${locale}`;
    await addProject(name);
    await useLocale(locale);
    const results = await count('SessionFrame:tool_result');
    await script([
      { wait: 'skill_load' },
      call('r-danger', 'run_command', { name: 'rm', args: ['-rf', '/'] }),
      { wait: 'tool_result' },
      call('r-policy', 'run_command', { name: 'timeshift', args: ['--list'] }),
      { wait: 'tool_result' },
      call('r-browser', 'browser', { action: 'navigate', url: 'https://example.com' }),
      { wait: 'tool_result' },
      call('r-denied', 'write_file', { path: 'x.txt', content: 'x' }),
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    const view = await openView(words, name);
    await send(view, 'Clean up');
    // The browser tool in browser mode is answered before anyone is asked: the write is the only
    // request.
    await view.locator('[data-testid="authz-card"][data-call-id="r-denied"]').getByTestId('authz-deny').click();
    await waitFrames('tool_result', results + 4);
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
    const refusal = (id) => view.locator(`[data-testid="tool-call"][data-call-id="${id}"]`).getByTestId('refusal');
    const danger = await refusal('r-danger').textContent();
    assert.match(danger, new RegExp(words.danger));
    // The checker's own words stand beside it in the user's language.
    if (locale === 'en-US') {
      assert.doesNotMatch(danger, CJK);
      assert.match(danger, /Reason: The command "rm -rf \/" matched \d+ dangerous pattern/);
    } else assert.match(danger, /原因：命令 "rm -rf \/" 触发/);
    // Its row names the command; its details say no denial nobody chose, in the user's language.
    const dangerRow = view.locator('[data-testid="tool-call"][data-call-id="r-danger"]');
    assert.equal(await dangerRow.getByTestId('tool-target').textContent(), 'rm -rf /');
    await dangerRow.getByRole('button', { name: locale === 'en-US' ? 'Details' : '详情' }).click();
    const details = await dangerRow.locator('pre').textContent();
    assert.doesNotMatch(details, /TOOL:USER_DENIED/);
    if (locale === 'en-US') assert.doesNotMatch(details, CJK);
    const policy = await refusal('r-policy').textContent();
    assert.match(policy, new RegExp(words.policy));
    assert.match(policy, new RegExp(words.backups));
    if (locale === 'en-US') assert.doesNotMatch(policy, CJK);
    assert.match(await refusal('r-browser').textContent(), new RegExp(words.noBrowser));
    assert.match(await refusal('r-denied').textContent(), new RegExp(words.denied));
    // What the service receives stays as it was.
    assert.match((await resultOf('r-danger')).output, /^blocked by danger gate: /);
    assert.match((await resultOf('r-policy')).output, /^命令被策略拒绝：Deleting system backups .* \/ 删除系统备份/);
    assert.equal((await resultOf('r-browser')).error_code, 'TOOL_UNSUPPORTED');
    assert.equal((await resultOf('r-denied')).output, 'user denied the operation');
  });
}

for (const locale of LOCALES) {
  test(`a refused start and a session's errors are told in words that say what to do (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `errors-${locale}`;
    await addProject(name);
    await useLocale(locale);
    const view = await openView(words, name);
    await control(stack, '/control/config', { handshake: 'unauthenticated' });
    await send(view, 'Start, please').catch(async (err) => {
      await control(stack, '/control/config', { handshake: 'ok' });
      throw err;
    });
    const card = view.getByTestId('error-card');
    await card.getByText(words.startFailed).waitFor();
    await card.getByText(new RegExp(words.signInAgain)).waitFor();
    assert.match(await card.getByTestId('error-details').textContent(), /HANDSHAKE_FAILED/);
    await page.locator('[data-testid="page-diagnosis"][data-status="error"]').waitFor();

    // Retry sends the same request again, and this time the service takes it.
    await control(stack, '/control/config', { handshake: 'ok' });
    await script([
      { wait: 'skill_load' },
      { send: { context_usage: { used_tokens: 12000, max_tokens: 200000, level: 'CONTEXT_LEVEL_NORMAL' } } },
      { send: { error_detail: { message: 'insufficient credit: balance 0' } } },
      { send: { error_detail: { message: 'upstream stream closed' } } },
      call('u1', 'no_such_tool', {}, false),
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    await card.getByRole('button', { name: words.retry }).click();
    await view.getByTestId('error-card').getByText(new RegExp(words.credit)).waitFor();
    // The first cause stays on the card when the stream breaks off after it.
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
    await view.getByTestId('error-card').getByText(new RegExp(words.credit)).waitFor();
    assert.match(await view.getByTestId('error-card').getByTestId('error-details').textContent(), /insufficient credit/);
    const status = await view.getByTestId('request-status').textContent();
    assert.ok(!/ERROR|insufficient/.test(status), status);
    await view.locator('[data-testid="tool-call"][data-call-id="u1"]').getByText(new RegExp(words.unsupportedTool)).waitFor();
    await view.getByTestId('info-panel').getByText(words.context).waitFor();
    // The refused start left nothing beside its card: the request is there once.
    assert.equal(await view.getByTestId('msg-user').count(), 1);
    assert.equal(await view.getByTestId('msg-system').count(), 0);
  });
}

// The names of the bound methods the page calls by id: the connection check is answered at the
// bridge to stand for a service that does not answer at all.
const CHECK = 'fenwyr/internal/services/authsvc.service.CheckConnection';
const isCheck = (route) => {
  const body = route.request().postDataJSON() ?? {};
  return body.id === fnv1a32(CHECK) || body.name === CHECK;
};

for (const locale of LOCALES) {
  test(`a start the session service refuses stays in the view; a service that does not answer shows the page until checked again (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `unavailable-${locale}`;
    await addProject(name);
    await useLocale(locale);
    await page.evaluate(() => {
      window.__routes = [];
      new MutationObserver(() => window.__routes.push(document.querySelector('main')?.dataset.route)).observe(document.body, {
        subtree: true,
        attributes: true,
        attributeFilter: ['data-route'],
      });
    });
    const cases = [
      // The session service refuses; the rest of the service answers.
      { request: 'Only the session is refused', down: false },
      // Nothing answers once the request is on its way.
      { request: 'Nothing answers', down: true },
    ];
    for (const { request, down } of cases) {
      const view = await openView(words, name);
      await page.evaluate(() => (window.__routes = []));
      let checks = 0;
      let cut = down;
      const bridge = (route) => {
        if (isCheck(route) && cut && ++checks > 1) return route.fulfill({ json: { result: [false, 'connection_failed'] } });
        return route.continue();
      };
      await page.route('**/_bridge/call', bridge);
      await control(stack, '/control/config', { handshake: 'unavailable' });
      try {
        await send(view, request);
        if (!down) {
          const card = view.getByTestId('error-card');
          await card.getByText(words.startFailed).waitFor();
          await card.getByRole('button', { name: words.retry }).waitFor();
          await nextFrames();
          assert.deepEqual(await page.evaluate(() => window.__routes.filter((r) => r !== 'diagnosis')), [], 'stays in the view');
          assert.equal(await view.getByText(request, { exact: true }).count(), 1);
          assert.equal(await view.getByTestId('msg-system').count(), 0);
          continue;
        }
        const lost = page.locator('main[data-route="server-disconnected"]');
        await lost.waitFor();
        await nextFrames();
        assert.equal(await lost.count(), 1, 'the page stays');
        cut = false;
        await page.getByRole('button', { name: words.checkAgain }).click();
        await page.locator('main[data-route="diagnosis"]').waitFor();
      } finally {
        await page.unroute('**/_bridge/call', bridge);
        await control(stack, '/control/config', { handshake: 'ok' });
      }
    }
  });
}

for (const [locale, checked, coarse] of [
  ['en-US', /^Checked 29 areas of this computer: \d+ answered\./, 'nothing that identifies the computer or you was sent'],
  ['zh-CN', /^已检查本机的 29 个方面：\d+ 个有结果。/, '没有发送任何能识别这台电脑或你的信息'],
]) {
  test(`the computer's status check is told in words, with the areas under Details (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `probes-${locale}`;
    await addProject(name);
    await useLocale(locale);
    const results = await count('SessionFrame:tool_result');
    await script([
      { wait: 'skill_load' },
      call('p-all', 'computer_status_snapshot', {}, false),
      { wait: 'tool_result' },
      call('p-one', 'memory_snapshot', {}, false),
      { wait: 'tool_result' },
      { send: { end: { reason: 'REASON_NORMAL' } } },
      { end: 'ok' },
    ]);
    const view = await openView(words, name);
    await send(view, 'How is the computer?');
    await waitFrames('tool_result', results + 2);
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
    const card = (id) => view.locator(`[data-testid="tool-call"][data-call-id="${id}"]`);
    const all = await card('p-all').getByTestId('probe-summary').textContent();
    assert.match(all, checked);
    assert.ok(all.includes(coarse), all);
    await card('p-all').getByRole('button', { name: locale === 'en-US' ? 'Details' : '详情', exact: true }).click();
    const rows = await card('p-all').getByTestId('probe-list').locator('tr').allTextContents();
    assert.equal(rows.length, 29);
    assert.ok((await card('p-all').textContent()).indexOf('{"') < 0, 'no raw JSON');
    if (locale === 'en-US') assert.doesNotMatch(rows.join(' '), CJK);
    assert.ok((await card('p-one').getByTestId('probe-summary').textContent()).includes(locale === 'en-US' ? 'Memory' : '内存'));
  });
}

for (const locale of LOCALES) {
  test(`a question is waited for and focused, a steer goes above its answer, the side panel opens on a narrow window (${locale})`, async (t) => {
    if (!live) return t.skip('live sessions are not bound in this build');
    const words = WORDS[locale];
    const name = `steer-${locale}`;
    await addProject(name);
    await useLocale(locale);
    await script([
      { wait: 'skill_load' },
      { send: { text: { content: 'Looking 🔥' } } },
      { send: { tool_call: { call_id: 'q1', tool: 'ask_user_question', args_json: JSON.stringify({ questions: [{ question: 'Which disk?', options: [{ label: 'sda' }, { label: 'sdb' }] }] }) } } },
      { wait: 'tool_result' },
      { wait: 'steer_request' },
      { send: { text: { content: 'Steered reply' } } },
      { hold: true },
      { send: { context_usage: { used_tokens: 12000, max_tokens: 200000, level: 'CONTEXT_LEVEL_NORMAL' } } },
      { wait: 'cancel' },
      { end: 'ok' },
    ]);
    const view = await openView(words, name);
    // The labels of the session's settings are whole, and no button of the title bar claims the view.
    assert.ok(await view.locator('#diag-effort').evaluate((el) => el.scrollWidth <= el.clientWidth + 1), 'the effort label is whole');
    assert.equal(await page.getByTestId('title-bar').getByRole('button', { name: words.home, exact: true }).getAttribute('aria-current'), null);
    // The model menu names the families in the user's language.
    await view.getByRole('combobox', { name: words.model }).click();
    await page.getByRole('option', { name: words.standard, exact: true }).click();
    await send(view, 'Which disk is full?');
    const ask = view.getByTestId('ask-card');
    await ask.waitFor();
    await focusedWithin('ask-card');
    assert.equal(await view.getByTestId('run-status').textContent(), words.waitingAnswer);
    await ask.getByRole('radio', { name: 'sdb' }).check();
    await ask.getByTestId('ask-submit').click();

    await view.getByTestId('diagnosis-input').fill('Look at the logs');
    await view.getByTestId('diagnosis-steer').click();
    await view.getByText('Steered reply').waitFor();
    const order = await view.getByTestId('transcript').evaluate((el) => {
      const text = el.textContent ?? '';
      return [text.indexOf('Look at the logs'), text.indexOf('Steered reply')];
    });
    assert.ok(order[0] >= 0 && order[0] < order[1], `the instruction stands above its answer: ${order}`);

    // Emoji are drawn in colour with the page's own fonts.
    const coloured = await view.getByTestId('transcript').evaluate((el) => {
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 48;
      const ctx = canvas.getContext('2d');
      ctx.font = `32px ${getComputedStyle(el).fontFamily}`;
      ctx.fillText('🔥', 4, 38);
      const d = ctx.getImageData(0, 0, 48, 48).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && Math.abs(d[i] - d[i + 2]) > 60) n++;
      return n;
    });
    assert.ok(coloured > 20, `the emoji has ${coloured} coloured pixels`);

    // Below 900 px the side panel is one button away.
    await page.setViewportSize({ width: 800, height: 700 });
    try {
      await view.getByRole('button', { name: words.details, exact: true }).click();
      const drawer = page.getByTestId('side-panel-drawer');
      await drawer.getByRole('heading', { name: words.files }).waitFor();
      // What the run reports while the drawer is open shows in it.
      assert.equal(await drawer.getByText(words.context).count(), 0);
      await control(stack, '/control/release');
      await drawer.getByTestId('info-panel').getByText(words.context).waitFor();
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'hidden' });
    } finally {
      await page.setViewportSize({ width: 1280, height: 720 });
    }
    await view.getByTestId('diagnosis-stop').click();
    await page.locator('[data-testid="page-diagnosis"][data-status="canceled"]').waitFor();
  });
}

// What of the transcript is built and where it stands: at its bottom or not, and the first row in
// view with its distance from the pane's top.
const pane = (view) =>
  view.getByTestId('transcript').evaluate((el) => {
    const box = el.getBoundingClientRect();
    const first = [...el.querySelectorAll('[data-row]')].find((r) => r.getBoundingClientRect().bottom > box.top + 1);
    return {
      atBottom: el.scrollHeight - el.scrollTop - el.clientHeight <= 8,
      calls: el.querySelectorAll('[data-testid="tool-call"]').length,
      first: first ? { text: first.textContent.slice(0, 60), top: Math.round(first.getBoundingClientRect().top - box.top) } : null,
    };
  });
const nextFrames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test('a long session builds only the rows near the view: it follows the stream, stays where the user scrolled, and Tab walks on', async (t) => {
  if (!live) return t.skip('live sessions are not bound in this build');
  const words = WORDS['en-US'];
  await useLocale('en-US');
  await addProject('long-session', { 'notes.txt': 'the disk is full\n' });
  const step = (i) => [
    { send: { text: { content: `Step ${i}: ${'the log rotates and the disk fills again. '.repeat(4)}` } } },
    call(`long-${i}`, 'read_file', { path: 'notes.txt' }, false),
    { wait: 'tool_result' },
  ];
  const steps = [{ wait: 'skill_load' }];
  for (let i = 0; i < 120; i++) steps.push(...step(i));
  steps.push({ hold: true });
  for (let i = 120; i < 140; i++) steps.push(...step(i));
  await script([...steps, { send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' }]);
  const view = await openView(words, 'long-session');
  await send(view, 'Why does the disk fill?');
  await view.locator('[data-call-id="long-119"][data-state="ok"]').waitFor();
  await nextFrames();
  const held = await pane(view);
  assert.ok(held.atBottom, 'the view follows the stream at the bottom');
  assert.ok(held.calls < 60, `${held.calls} of 120 calls built`);

  // Scrolled up by the user, the view stays put while the rest streams in below.
  await view.getByTestId('transcript').hover();
  await page.mouse.wheel(0, -2500);
  await nextFrames();
  const before = await pane(view);
  assert.ok(!before.atBottom && before.first);
  await control(stack, '/control/release');
  await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor();
  await nextFrames();
  const after = await pane(view);
  assert.equal(after.first?.text, before.first.text);
  assert.ok(Math.abs(after.first.top - before.first.top) <= 2, `moved from ${before.first.top} to ${after.first.top}`);

  // From the top, Tab goes from call to call past the rows built at first, also when the presses
  // come faster than the page's frames: what waits for a frame is held until the walk is over.
  await view.getByTestId('transcript').evaluate((el) => (el.scrollTop = 0));
  await view.getByText('Step 0:').waitFor();
  await view.locator('[data-call-id="long-0"]').getByRole('button').focus();
  await page.evaluate(() => {
    const held = [];
    const frame = window.requestAnimationFrame;
    window.requestAnimationFrame = (cb) => held.push(cb);
    window.releaseFrames = () => {
      window.requestAnimationFrame = frame;
      for (const cb of held) frame(cb);
    };
  });
  for (let i = 0; i < 70; i++) await page.keyboard.press('Tab');
  const reached = await page.evaluate(() => document.activeElement?.closest('[data-testid="tool-call"]')?.getAttribute('data-call-id'));
  await page.evaluate(() => window.releaseFrames());
  assert.equal(reached, 'long-70');
});

test('a long saved session opens on the message a search found, with its place told', async () => {
  await useLocale('en-US');
  const now = Date.now();
  await stack.call(`${SVC}/historysvc.Service.UpsertSession`, {
    id: 'sess-long', projectRoot: '/srv/app', title: 'Long history', status: 'completed', createdAt: now - 600_000,
  });
  for (let i = 1; i <= 300; i++) {
    await stack.call(`${SVC}/historysvc.Service.AppendMessage`, {
      id: `long-msg-${i}`,
      sessionId: 'sess-long',
      role: i % 2 ? 'user' : 'assistant',
      content: i === 150 ? 'The quota on /var is the culprit.' : `Message ${i}: ${'the service restarts every night. '.repeat(3)}`,
      seq: i,
      createdAt: now - 600_000 + i,
    });
  }
  await page.getByTestId('title-bar').getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByLabel('Search all messages').fill('culprit');
  await page.getByTestId('search-results').getByRole('button', { name: /Long history/ }).click();
  const view = page.getByTestId('page-diagnosis');
  const found = view.locator('[data-seq="150"]');
  await found.getByText('culprit').waitFor();
  await nextFrames();
  const place = await found.evaluate((el) => {
    const box = el.closest('[data-testid="transcript"]').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { inView: r.top >= box.top && r.bottom <= box.bottom, built: document.querySelectorAll('[data-testid="transcript"] [role="article"]').length };
  });
  assert.ok(place.inView, 'the found message is in view');
  assert.ok(place.built < 150, `${place.built} of 300 messages built`);
  assert.equal(await found.getAttribute('aria-posinset'), '150');
  assert.equal(await found.getAttribute('aria-setsize'), '300');
});

test('the rule tester says what applies when no rule matches', async () => {
  for (const locale of LOCALES) {
    const words = WORDS[locale];
    await useLocale(locale);
    await page.getByTestId('title-bar').getByRole('button', { name: words.settings }).click();
    await page.getByTestId('settings-tab-permissionRules').click();
    await page.getByTestId('rules-test').click();
    const result = await page.getByTestId('rules-result').textContent();
    assert.match(result, new RegExp(words.noRule));
    assert.ok(!/: \.|：。/.test(result), result);
  }
});
