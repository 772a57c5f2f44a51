// Accessibility scans (axe-core) of the pages in both languages and all four themes, against the
// real client in browser mode.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import axe from 'axe-core';
import { MCP_FIXTURE, control, openFromTitleBar, openMain, signIn, startStack } from './harness.mjs';

const SVC = 'fenwyr/internal/services';
const ALL_THEMES = ['fenwyr-light', 'fenwyr-dark', 'fenwyr-obsidian', 'thornveil'];
const ALL_LOCALES = ['zh-CN', 'en-US'];

// CI runs the scan as several processes, each over a share of the themes or languages
// (FENWYR_SCAN_THEMES, FENWYR_SCAN_LOCALES: comma lists); unset means all of them.
function share(name, all) {
  const wanted = (process.env[name] ?? '').split(',').map((s) => s.trim()).filter(Boolean);
  if (wanted.length === 0) return all;
  const unknown = wanted.filter((w) => !all.includes(w));
  assert.deepEqual(unknown, [], `${name} names what the scan does not know`);
  return all.filter((x) => wanted.includes(x));
}
const THEMES = share('FENWYR_SCAN_THEMES', ALL_THEMES);
const LOCALES = share('FENWYR_SCAN_LOCALES', ALL_LOCALES);

// A theme changes colours only, so the rules that read no colour find the same in every theme:
// they run with the first theme, and the colour rules with every theme.
const COLOUR_RULES = ['color-contrast', 'link-in-text-block'];
const FULL_THEME = ALL_THEMES[0];

let stack;
let page;

before(async () => {
  stack = await startStack({ locale: 'en-US' });
});

after(async () => {
  await stack?.stop();
});

async function look(theme, locale) {
  await stack.call(`${SVC}/appsettings.Service.SetThemeChoice`, theme);
  await stack.call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await page.reload();
  await page.waitForFunction(
    ([t, l]) => document.documentElement.dataset.theme === t && document.documentElement.lang === l,
    [theme, locale],
  );
}

// The page's transitions and animations play ten times as fast: each scan still waits for every
// one of them to end, and their end is the same, but a scan waits a twentieth of a second rather
// than half of one for a button's ripple or a tab's indicator.
async function quicken(p) {
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 10 });
}

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// Serious and critical findings, one line each; `all` takes every impact and the best practices.
// `theme` is the one the page shows.
async function axeFindings(where, theme, within, all = false) {
  // Colours are measured once the page's transitions have ended.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  // The interface has no frames, so axe runs in the page itself. Its source (half a megabyte) is
  // put in once a document rather than once a scan, and only the violations come back.
  if (!(await page.evaluate(() => typeof window.axe?.run === 'function'))) {
    await page.evaluate(axe.source);
    await page.evaluate(() => window.axe.configure({ allowedOrigins: ['<same_origin>'] }));
  }
  // Every impact also takes axe's best practices (heading order, allowed roles, ...).
  const tags = all ? [...TAGS, 'best-practice'] : TAGS;
  const options = {
    runOnly: theme === FULL_THEME ? { type: 'tag', values: tags } : { type: 'rule', values: COLOUR_RULES },
    resultTypes: ['violations'],
  };
  const violations = await page.evaluate(
    async ([include, opts]) => (await window.axe.run(include ? { include } : document, opts)).violations,
    [within ? [within] : null, options],
  );
  return violations
    .filter((v) => all || v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${where}: ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('the sign-in page has no serious accessibility findings in any language or theme', async () => {
  page = await openMain(stack);
  await quicken(page);
  const findings = [];
  for (const locale of LOCALES) {
    for (const theme of THEMES) {
      await look(theme, locale);
      await page.getByTestId('sign-in-gate').getByRole('heading', { level: 1 }).waitFor();
      findings.push(...(await axeFindings(`sign-in ${locale} ${theme}`, theme, undefined, true)));
    }
  }
  assert.deepEqual(findings, []);
});

test('home and settings have no serious accessibility findings in any language or theme', async () => {
  await signIn(stack, page);
  const findings = [];
  for (const locale of LOCALES) {
    for (const theme of THEMES) {
      await look(theme, locale);
      await page.getByTestId('welcome').waitFor();
      await page.getByTestId('announcements').waitFor();
      findings.push(...(await axeFindings(`home ${locale} ${theme}`, theme, undefined, true)));
      await page.getByTestId('title-bar').getByRole('button', { name: locale === 'en-US' ? 'Settings' : '设置' }).click();
      await page.getByTestId('page-settings').waitFor();
      // The pointer leaves the button it clicked, so its tooltip is not scanned as the page.
      await page.mouse.move(0, 0);
      await page.waitForFunction(() => !document.querySelector('[role="tooltip"]'));
      findings.push(...(await axeFindings(`settings ${locale} ${theme}`, theme, undefined, true)));
    }
  }
  assert.deepEqual(findings, []);
});

// Names in the title bar and on the pages, by language.
const WORDS = {
  'en-US': { workspaces: 'Workspaces', search: 'Search', knowledge: 'Knowledge', templates: 'Templates', learn: 'Learn',
    settings: 'Settings', home: 'Home', viewAll: 'View all', details: 'Details', mine: 'My copies', query: 'Search all messages',
    running: 'Running', scheduled: 'Scheduled Tasks', runHistory: /^Run history of/, edit: /^Edit "/, remove: /^Delete "/,
    rename: 'Rename', newSession: 'New session' },
  'zh-CN': { workspaces: '工作区', search: '搜索', knowledge: '知识库', templates: '模板', learn: '学习',
    settings: '设置', home: '首页', viewAll: '查看全部', details: '详情', mine: '我的副本', query: '搜索所有消息',
    running: '运行中', scheduled: '定时任务', runHistory: /^运行记录：/, edit: /^编辑“/, remove: /^删除“/,
    rename: '重命名', newSession: '新建会话' },
};

async function seed() {
  const { mkdirSync } = await import('node:fs');
  const { join } = await import('node:path');
  const folder = join(stack.home, 'scan-project');
  mkdirSync(folder, { recursive: true });
  const project = await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'scan-project', folder);
  await stack.call(`${SVC}/projectsvc.Service.AddCommandRule`, project.id, 'git', '');
  await stack.call(`${SVC}/historysvc.Service.UpsertSession`, {
    id: 'scan-session', projectRoot: folder, title: 'Scan session', status: 'completed', modelFamily: 'standard', createdAt: Date.now(),
  });
  await stack.call(`${SVC}/historysvc.Service.AppendMessage`, {
    id: 'scan-msg', sessionId: 'scan-session', role: 'user', content: 'Why is the zebra service slow?', seq: 1, createdAt: Date.now(),
  });
  const collection = await stack.call(`${SVC}/knowledgesvc.Service.UpsertCollection`, '', 'Runbooks', '', []);
  const entry = await stack.call(`${SVC}/knowledgesvc.Service.UpsertEntry`, '', collection.id, 'Disk full', '# Steps\n\n- run `df -h`', ['disk']);
  await stack.call(`${SVC}/knowledgesvc.Service.ForkPersonalEntry`, entry.id);
  await stack.call(`${SVC}/knowledgesvc.Service.UpsertEntry`, entry.id, collection.id, 'Disk full', 'changed', ['disk']);
  await stack.call(`${SVC}/routinesvc.Service.UpsertRoutine`, { name: 'Be careful', instructions: 'Ask first.', enabled: true });
  await stack.call(`${SVC}/agentsvc.Service.SetPermissionRules`, {
    rules: [{ id: 'r1', name: 'No pushes', enabled: true, tool_glob: 'run_command', args: [{ key: 'command', glob: 'git push*' }], action: 'deny' }],
  });
  await stack.call(`${SVC}/agentsvc.Service.SetAccessPolicy`, {
    command_blacklist: [{ pattern: 'rm -rf *', enabled: true, reason: 'Too broad' }],
  });
  await stack.call(`${SVC}/agentsvc.Service.SaveUserCommand`, 'triage', 'First look', 'Look at the logs first.');
  const hook = await stack.call(`${SVC}/hooksvc.Service.CreateHook`, {
    name: 'Log the calls', event: 'post_tool_call', action: 'command', command: 'echo ran; exit 2',
  });
  await stack.call(`${SVC}/hooksvc.Service.TestHook`, hook.id);
  // One MCP server connected with its tools, one whose connection failed.
  for (const [name, command, args] of [
    ['scan-fx', process.execPath, [MCP_FIXTURE, 'stdio']],
    ['scan-broken', '/nonexistent/mcp-server', []],
  ]) {
    const s = await stack.call(`${SVC}/mcpsvc.Service.CreateServer`, { name, transport: 'stdio', enabled: true, command, args, env: { NOTE: 'x' } });
    await stack.call(`${SVC}/mcpsvc.Service.Connect`, s.id).catch(() => {});
  }
  // A task of a folder that is not a project here: the page warns of it, and its run (refused at
  // once, so no session is left running) is in the history with its error.
  const task = await stack.call(`${SVC}/scheduledsvc.Service.UpsertScheduledTask`, {
    name: 'Nightly check', schedule_kind: 'cron', cron_expr: '0 9 * * *', interval_seconds: 3600,
    project_root: '/srv/elsewhere', user_prompt: 'Check the disk.', model_family: 'standard', enabled: true,
  });
  await stack.call(`${SVC}/scheduledsvc.Service.RunScheduledTaskNow`, task.id);
}

test('the other pages have no serious accessibility findings in any language or theme', async () => {
  await seed();
  const findings = [];
  for (const locale of LOCALES) {
    const w = WORDS[locale];
    for (const theme of THEMES) {
      await look(theme, locale);
      // The whole window once, with the sidebar full of sessions; then only what each page shows.
      const scan = async (what, whole = false) =>
        findings.push(...(await axeFindings(`${what} ${locale} ${theme}`, theme, whole ? undefined : 'main', true)));
      // A dialog over the window: the whole window, and the dialog itself with every rule.
      const scanDialog = async (what) => {
        await scan(what, true);
        if (theme === FULL_THEME) findings.push(...(await axeFindings(`${what} ${locale}`, theme, '[role="dialog"]', true)));
      };
      await page.getByTestId('welcome').waitFor();

      await openFromTitleBar(page, w.workspaces, 'page-workspaces');
      await page.getByText('scan-project', { exact: true }).waitFor();
      await scan('workspaces', true);
      if (theme === FULL_THEME) {
        // The dialogs that hold a form: every impact, once a language.
        await page.getByRole('button', { name: w.rename, exact: true }).first().click();
        findings.push(...(await axeFindings(`rename dialog ${locale}`, theme, '[role="dialog"]', true)));
        await page.keyboard.press('Escape');
        await page.getByTestId('history-sidebar').getByRole('button', { name: w.newSession }).click();
        const picker = page.getByTestId('file-picker');
        await page.waitForFunction((home) => document.querySelector('[data-testid=picker-location]')?.value === home, stack.home);
        await picker.getByTestId('picker-location').fill(`${stack.home}/scan-project`);
        await picker.getByTestId('picker-accept').click();
        await picker.waitFor({ state: 'detached' });
        await page.getByTestId('session-title').waitFor();
        findings.push(...(await axeFindings(`new session dialog ${locale}`, theme, '[role="dialog"]', true)));
        await page.keyboard.press('Escape');
        await page.getByTestId('session-title').waitFor({ state: 'detached' });
      }
      await page.getByText('scan-project', { exact: true }).click();
      await page.getByTestId('page-workspace-detail').getByRole('heading', { level: 1 }).waitFor();
      await scan('workspace');
      for (const tab of ['ws-tab-permissions', 'ws-tab-settings']) {
        await page.locator(`#${tab}`).click();
        await scan(tab);
      }

      await openFromTitleBar(page, w.home, 'page-home');
      await page.getByRole('button', { name: w.viewAll }).click();
      await page.getByTestId('session-row-scan-session').waitFor();
      await scan('history');
      await page.getByTestId('session-row-scan-session').getByRole('button').click();
      await page.getByRole('menuitem', { name: w.details }).click();
      await page.getByTestId('transcript').waitFor();
      await scan('session detail');

      await page.getByTestId('history-sidebar').getByText('Scan session').first().click();
      await page.getByTestId('page-diagnosis').getByTestId('msg-user').waitFor();
      await scan('diagnosis');

      await openFromTitleBar(page, w.search, 'page-search');
      await page.getByLabel(w.query).fill('zebra');
      await page.getByTestId('snippet').waitFor();
      await scan('search');

      await openFromTitleBar(page, w.knowledge, 'page-knowledge');
      await page.locator('[data-testid^="entry-"]').first().waitFor();
      await scan('knowledge');
      await page.getByRole('tab', { name: w.mine }).click();
      await page.locator('[data-testid^="copy-"]').first().waitFor();
      await scan('knowledge copies');

      await openFromTitleBar(page, w.scheduled, 'page-scheduled-tasks');
      const scheduledPage = page.getByTestId('page-scheduled-tasks');
      await scheduledPage.locator('[data-testid^="task-"]').first().waitFor();
      await scan('scheduled tasks');
      for (const [what, button, ready] of [
        ['scheduled run history', w.runHistory, '[data-testid^="run-"]'],
        ['scheduled task editor', w.edit, 'input'],
        ['scheduled task delete confirmation', w.remove, 'button'],
      ]) {
        await scheduledPage.getByRole('button', { name: button }).first().click();
        await page.getByRole('dialog').locator(ready).first().waitFor();
        await scanDialog(what);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog').waitFor({ state: 'detached' });
      }

      await openFromTitleBar(page, w.templates, 'page-templates');
      await page.locator('[data-testid^="template-"]').first().waitFor();
      await scan('templates');
      await openFromTitleBar(page, w.learn, 'page-learn');
      await scan('learn');

      await page.getByTestId('title-bar').getByRole('button', { name: w.settings }).click();
      // Some sections show their controls disabled until their data has come, in the faint
      // colour of disabled text (which the contrast rule cannot tell from text in use): the scan
      // waits for those controls to be enabled.
      for (const [section, ready, loaded] of [
        ['personalization', 'theme-choice'],
        ['language', 'locale-choice'],
        ['storage', 'storage-path'],
        ['runtime', 'runtime-save', true],
        ['routines', null],
        ['authorization', 'authz-save', true],
        ['directives', 'directives-global', true],
        ['skills', 'settings-skills'],
        ['permissionRules', 'rules-save', true],
        ['mcp', 'mcp-tools'],
        ['about', 'about-section'],
        ['hooks', 'hook-runs-table'],
      ]) {
        await page.getByTestId(`settings-tab-${section}`).click();
        if (ready) await page.locator(`[data-testid="${ready}"]${loaded ? ':enabled' : ''}`).waitFor();
        else await page.locator('[data-testid^="routine-"]').first().waitFor();
        await scan(`settings ${section}`);
        if (section === 'mcp') {
          // The editor of a server, with a secret row, over the whole window.
          await page.getByRole('region', { name: 'scan-broken' }).getByRole('button', { name: /^(Edit|编辑)$/ }).click();
          await page.getByRole('dialog').getByRole('textbox').first().waitFor();
          await scanDialog('settings mcp editor');
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
          // A tool's test with the failure it reported, over the whole window.
          await page.getByRole('region', { name: 'scan-fx' }).getByRole('button', { name: /^(Test|测试) fail$/ }).click();
          await page.getByRole('dialog').getByRole('button', { name: /^(Run|运行)$/ }).click();
          await page.getByTestId('mcp-test-result').waitFor();
          await scanDialog('settings mcp tool test');
          await page.keyboard.press('Escape');
          await page.getByRole('dialog').waitFor({ state: 'detached' });
        }
      }
      // A hook's test result, and its editor (a dialog over the page).
      const hookCard = page.locator('[data-testid^="hook-card-"]').first();
      await hookCard.getByRole('button').first().click();
      await hookCard.getByTestId('hook-test-result').waitFor();
      await scan('settings hooks tested');
      await hookCard.getByRole('button').nth(1).click();
      await page.getByRole('dialog').waitFor();
      await scanDialog('settings hooks editor');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }
  }
  assert.deepEqual(findings, []);
});

test('a running session waiting for an authorization has no accessibility findings of any impact in any language or theme', async (t) => {
  try {
    await stack.call(`${SVC}/agentsvc.Service.ListLiveSessions`);
  } catch {
    return t.skip('live sessions are not bound in this build');
  }
  const markdown = '## Findings\n\n- `/var` is **full**\n- see [the runbook](https://example.com)\n\n```sh\ndf -h\n```';
  const ask = JSON.stringify({ questions: [{ question: 'Which disk?', header: 'Disk', options: [{ label: 'sda' }, { label: 'sdb' }] }] });
  await control(stack, '/control/session/script', {
    steps: [
      { wait: 'skill_load' },
      { send: { text: { content: markdown } } },
      { send: { tool_call: { call_id: 'scan-read', tool: 'read_file', args_json: '{"path":"missing.txt"}' } } },
      { wait: 'tool_result' },
      { send: { tool_call: { call_id: 'scan-refused', tool: 'run_command', args_json: '{"name":"rm","args":["-rf","/"]}', mutating: true } } },
      { wait: 'tool_result' },
      { send: { tool_call: { call_id: 'scan-ask', tool: 'ask_user_question', args_json: ask } } },
      { wait: 'tool_result' },
      { send: { tool_call: { call_id: 'scan-write', tool: 'write_file', args_json: '{"path":"a.txt","content":"x\\ny\\n"}', mutating: true } } },
      { wait: 'cancel' },
      { end: 'ok' },
    ],
  });
  await look(THEMES[0], 'en-US');
  await openFromTitleBar(page, 'Home', 'page-home');
  await page.getByTestId('home-quick').getByRole('button', { name: 'Start diagnosis' }).click();
  const view = page.getByTestId('page-diagnosis');
  await view.getByRole('combobox', { name: 'Project' }).click();
  await page.getByRole('option', { name: 'scan-project' }).click();
  await view.getByTestId('diagnosis-input').fill('Why is /var full?');
  await view.getByTestId('diagnosis-send').click();
  // The question card as it asks; its answer is replayed nowhere, so it is scanned here.
  await view.getByTestId('ask-card').waitFor();
  const findings = await axeFindings('live session question', THEMES[0], undefined, true);
  await view.getByTestId('ask-submit').click();
  await view.getByTestId('authz-card').waitFor();

  for (const locale of LOCALES) {
    for (const theme of THEMES) {
      await look(theme, locale);
      // The view is opened again from the sidebar's row marked as running and attaches to it.
      await page.getByTestId('history-sidebar').getByRole('button').filter({ hasText: WORDS[locale].running }).click();
      await view.getByTestId('authz-card').waitFor();
      await view.getByTestId('authz-change').waitFor();
      await view.locator('[data-testid="tool-call"][data-call-id="scan-read"]').waitFor();
      await view.locator('[data-testid="tool-call"][data-call-id="scan-refused"]').getByTestId('refusal').waitFor();
      findings.push(...(await axeFindings(`live session ${locale} ${theme}`, theme, undefined, true)));
      // The command menu, with its groups (built-in and the user's own).
      const input = view.getByTestId('diagnosis-input');
      await input.fill('/');
      await view.getByRole('button', { name: /^\/triage/ }).waitFor();
      findings.push(...(await axeFindings(`command menu ${locale} ${theme}`, theme, undefined, true)));
      await input.fill('');
      // The history while the session runs.
      await openFromTitleBar(page, WORDS[locale].home, 'page-home');
      await page.getByRole('button', { name: WORDS[locale].viewAll }).click();
      await page.getByTestId('session-table').getByText(WORDS[locale].running, { exact: true }).waitFor();
      findings.push(...(await axeFindings(`history with a running session ${locale} ${theme}`, theme, 'main', true)));
    }
  }
  await page.getByTestId('history-sidebar').getByRole('button').filter({ hasText: WORDS[LOCALES[LOCALES.length - 1]].running }).click();
  await view.getByTestId('authz-card').waitFor();
  await view.getByTestId('diagnosis-stop').click();
  assert.deepEqual(findings, []);
});
