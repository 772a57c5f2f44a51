// The MCP servers section of the settings, by keyboard, against the real client in browser mode
// with a server written with the official MCP SDK (tests/mcp-peer/fixture.mjs).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { MCP_FIXTURE, openFromTitleBar, openMain, signIn, startStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const MCP = `${SVC}/mcpsvc.Service`;
const SECRET = 'heron-basalt-6620';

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

// Moves the focus to `locator` (as Tab would) and presses `key` there.
async function press(locator, key = 'Enter') {
  await locator.focus();
  await page.keyboard.press(key);
}

// `words`: the names of the settings button and of the section, in the page language.
async function openSection(words) {
  await openFromTitleBar(page, words.settings, 'page-settings');
  await press(page.getByTestId('settings-tab-mcp'));
  await page.getByTestId('mcp-section').waitFor();
  await page.getByRole('heading', { level: 1, name: words.tab }).waitFor();
}

// The state chip once it shows `state` for a change other than the one it showed before.
async function stateAfter(where, state, before) {
  await where.locator(`[data-testid=mcp-state][data-state=${state}]:not([data-updated-at="${before}"])`).waitFor();
}
const updatedAt = (where) => where.getByTestId('mcp-state').getAttribute('data-updated-at');

const card = (name) => page.getByRole('region', { name, exact: true });

test('a stdio server is added, connected, tested, reconnected, edited and deleted by keyboard', async () => {
  await openSection({ settings: 'Settings', tab: 'MCP servers' });
  await page.getByText('No MCP servers yet. Add one to give the agent its tools.').waitFor();

  await press(page.getByRole('button', { name: 'Add server' }));
  const editor = page.getByRole('dialog', { name: 'Add an MCP server' });
  // The name has the focus; the form is filled in the order Tab walks it.
  await page.keyboard.type('fx');
  await page.keyboard.press('Tab');
  assert.equal(await editor.getByRole('combobox', { name: 'Transport' }).evaluate((el) => el === document.activeElement), true);
  await page.keyboard.press('Tab');
  await page.keyboard.type(process.execPath);
  await page.keyboard.press('Tab');
  await page.keyboard.type(`${MCP_FIXTURE}\nstdio`);
  await press(editor.getByRole('button', { name: 'Add variable' }));
  await press(editor.getByLabel('Variable 1 name'), 'End');
  await page.keyboard.type('FX_NOTE');
  const value = editor.getByLabel('Variable 1 value');
  assert.equal(await value.getAttribute('type'), 'password', 'a secret is typed as dots');
  await press(value, 'End');
  await page.keyboard.type(SECRET);
  await page.keyboard.press('Enter');
  await editor.waitFor({ state: 'detached' });

  const fx = card('fx');
  await fx.getByTestId('mcp-state').getByText('Disconnected').waitFor();
  // The secret is sealed at rest and in clear in what the page was given.
  const stored = await stack.call(`${SVC}/preferences.Service.Get`, 'mcp.servers');
  assert.ok(stored.includes('"FX_NOTE"') && !stored.includes(SECRET), stored);
  const [server] = await stack.call(`${MCP}.ListServers`);
  assert.deepEqual([server.args, server.env], [[MCP_FIXTURE, 'stdio'], { FX_NOTE: SECRET }]);

  await press(fx.getByRole('button', { name: 'Connect' }));
  await fx.getByTestId('mcp-state').getByText('Connected').waitFor();
  await fx.getByText('Tools (14)').waitFor();
  await fx.getByText(/^mcp__fx__echo — fixture tool echo$/).waitFor();
  await fx.getByText('fenwyr-fixture 1.2.3, protocol 2025-06-18').waitFor();

  await press(fx.getByRole('button', { name: 'Test echo' }));
  const tester = page.getByRole('dialog', { name: 'Test mcp__fx__echo' });
  const args = tester.getByLabel('Arguments (JSON)');
  assert.equal(await args.inputValue(), '{}');
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.type('{"message":"hello from settings"}');
  await press(tester.getByRole('button', { name: 'Run' }));
  await tester.getByText('The tool answered.').waitFor();
  assert.equal(await tester.getByLabel('Output').textContent(), 'hello from settings');
  // A tool's own failure is told apart from a failed call.
  await page.keyboard.press('Escape');
  await tester.waitFor({ state: 'detached' });
  await press(fx.getByRole('button', { name: 'Test fail' }));
  await press(page.getByRole('dialog').getByRole('button', { name: 'Run' }));
  await page.getByRole('dialog').getByText('The tool ran and reported a failure.').waitFor();
  await page.keyboard.press('Escape');

  const pidBefore = (await stack.call(`${MCP}.CallTool`, 'mcp__fx__pid', '')).output;
  const connectedAt = await updatedAt(fx);
  await press(fx.getByRole('button', { name: 'Reconnect' }));
  await stateAfter(fx, 'connected', connectedAt);
  assert.notEqual((await stack.call(`${MCP}.CallTool`, 'mcp__fx__pid', '')).output, pidBefore);

  await press(fx.getByRole('button', { name: 'Disconnect' }));
  await fx.getByTestId('mcp-state').getByText('Disconnected').waitFor();
  assert.equal(await fx.getByTestId('mcp-tools').count(), 0);

  // Edited: the secret comes back as dots, and the new name is kept.
  await press(fx.getByRole('button', { name: 'Edit' }));
  const edit = page.getByRole('dialog', { name: 'Edit "fx"' });
  assert.equal(await edit.getByLabel('Variable 1 value').inputValue(), SECRET);
  assert.equal(await edit.getByLabel('Variable 1 value').getAttribute('type'), 'password');
  await press(edit.getByLabel('Name', { exact: true }), 'End');
  await page.keyboard.type('2');
  await page.keyboard.press('Enter');
  await edit.waitFor({ state: 'detached' });
  const fx2 = card('fx2');
  await fx2.waitFor();

  await press(fx2.getByRole('button', { name: 'Delete' }));
  const ask = page.getByRole('dialog', { name: 'Delete this server? Its connection will be closed.' });
  await press(ask.getByRole('button', { name: 'Delete' }));
  await fx2.waitFor({ state: 'detached' });
  await page.getByText('No MCP servers yet. Add one to give the agent its tools.').waitFor();
  assert.deepEqual(await stack.call(`${MCP}.ListServers`), []);
});

test('refusals and failed connections are told in the page language', async () => {
  const { id } = await stack.call(`${MCP}.CreateServer`, { name: 'broken', transport: 'stdio', enabled: true, command: '/nonexistent/mcp-server' });
  const oneLine = await stack.call(`${MCP}.CreateServer`, { name: 'one-line', transport: 'stdio', enabled: true, command: 'fenwyr-no-such-npx -y @acme/server' });
  const dies = await stack.call(`${MCP}.CreateServer`, {
    name: 'dies', transport: 'stdio', enabled: true, command: process.execPath,
    args: ['-e', "console.error('error: missing API key'); process.exit(2)"],
  });
  for (const [locale, w] of [
    ['en-US', {
      settings: 'Settings', tab: 'MCP servers', add: 'Add server', save: 'Save', connect: 'Connect', failed: 'Connection failed',
      reason: /^The program “\/nonexistent\/mcp-server” was not found\. Check the command, or give the program’s full path\./,
      oneLine: 'If “-y @acme/server” are arguments, put only “fenwyr-no-such-npx” in the command and the rest under Arguments, one per line.',
      exited: 'The server stopped with code 2.', details: 'Details',
      refusal: 'The name cannot contain a double underscore "__". Choose another name.',
    }],
    ['zh-CN', {
      settings: '设置', tab: 'MCP 服务器', add: '添加服务器', save: '保存', connect: '连接', failed: '连接失败',
      reason: /^找不到程序“\/nonexistent\/mcp-server”。请检查命令，或填写程序的完整路径。/,
      oneLine: '如果“-y @acme/server”是参数，请在命令中只填写“fenwyr-no-such-npx”，其余内容填入“参数”，每行一个。',
      exited: '服务器已退出，退出码 2。', details: '详情',
      refusal: '服务器名称不能包含双下划线 __，请换一个名称。',
    }],
  ]) {
    await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
    await page.reload();
    await page.waitForFunction((l) => document.documentElement.lang === l, locale);
    await openSection(w);
    const broken = card('broken');
    await stack.call(`${MCP}.Disconnect`, id);
    await press(broken.getByRole('button', { name: w.connect, exact: true }));
    await broken.getByTestId('mcp-state').getByText(w.failed).waitFor();
    assert.match(await broken.getByTestId('mcp-last-error').textContent(), w.reason);
    // The client's own words stay behind the details.
    const why = broken.getByTestId('mcp-last-error').locator('details');
    await why.getByText(w.details, { exact: true }).click();
    await why.getByText(/procx: start \/nonexistent\/mcp-server: no such file or directory/).waitFor();

    const typed = card('one-line');
    await stack.call(`${MCP}.Disconnect`, oneLine.id);
    await press(typed.getByRole('button', { name: w.connect, exact: true }));
    await typed.getByTestId('mcp-last-error').getByText(w.oneLine, { exact: true }).waitFor();

    // A server that says why it stops: its standard error is shown with its exit code.
    const died = card('dies');
    await stack.call(`${MCP}.Disconnect`, dies.id);
    await press(died.getByRole('button', { name: w.connect, exact: true }));
    await died.getByTestId('mcp-last-error').getByText(w.exited, { exact: true }).waitFor();
    assert.equal(await died.getByTestId('mcp-stderr').textContent(), 'error: missing API key\n');

    await press(page.getByRole('button', { name: w.add }));
    await page.keyboard.type('a__b');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('x');
    await page.keyboard.press('Enter');
    await page.getByTestId('editor-error').getByText(w.refusal).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }
  for (const s of [id, oneLine.id, dies.id]) await stack.call(`${MCP}.DeleteServer`, s);
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, 'en-US');
});
