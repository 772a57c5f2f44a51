// The follow-up of followup.test.mjs in the client's own window (GTK and WebKit, on the display the
// test runs on): a request asked in the view that ran the session, after its run ended, is
// answered live there, and the sidebar lists the session once. The page is driven through the
// window test client's control port (tests/e2e/window_client.cc): scripts run in the page, which
// waits for what it looks for itself, each wait bounded.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { request } from 'node:http';
import { join } from 'node:path';
import { startProcesses, stopProcesses } from '../../tests/e2e/processes.mjs';
import { answer, secondAnswer } from './followup-scripts.mjs';

const SVC = 'fenwyr/internal/services';

let stack;

const WORDS = {
  'en-US': { home: 'Home', start: 'Start diagnosis', project: 'Project', running: 'Running', signIn: 'Sign in' },
  'zh-CN': { home: '首页', start: '开始诊断', project: '项目', running: '运行中', signIn: '登录' },
};

// What every script in the page can use: a wait on the document, bounded, and the user's acts.
const PRELUDE = `
const until = (pred, what, ms = 30000) => new Promise((resolve, reject) => {
  let obs = null;
  // What the page showed when the wait ran out, so that a failure says where it stood.
  const where = () => {
    const view = document.querySelector('[data-testid="page-diagnosis"]');
    const said = document.querySelector('[data-testid="transcript"]')?.textContent ?? '';
    const rows = [...document.querySelectorAll(ROW)].map((r) => r.innerText.replace(/\\s+/g, ' '));
    return 'route ' + document.querySelector('main')?.dataset.route + ', status ' + view?.dataset.status + ', transcript ...' + said.slice(-200) + ', sidebar ' + JSON.stringify(rows);
  };
  const timer = setTimeout(() => { obs?.disconnect(); reject(new Error('waited 30 s for ' + what + ' (' + where() + ')')); }, ms);
  const check = () => {
    let v = null;
    try { v = pred(); } catch { v = null; }
    if (!v) return false;
    obs?.disconnect();
    clearTimeout(timer);
    resolve(v);
    return true;
  };
  if (!check()) {
    obs = new MutationObserver(check);
    obs.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  }
});
const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];
const type = (el, value) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const press = (el) => {
  el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
  el.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, button: 0 }));
  el.click();
};
const ROW = '[data-testid="history-sidebar"] li:has(.MuiListItemButton-root)';
`;

// One connection per request: a server closes a connection kept idle, and a request sent on one
// just as it closes would be lost.
function send(url, { method = 'GET', headers = {}, body } = {}) {
  const data = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = request(url, { method, agent: false, headers: data ? { ...headers, 'Content-Length': data.length } : headers, timeout: 70_000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, json: async () => JSON.parse(text) });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${url}: no answer in 70 s`)));
    req.on('error', reject);
    req.end(data ?? undefined);
  });
}

const post = (path, body, wait) =>
  send(`${stack.control}${path}${wait ? `?wait=${wait}` : ''}`, { method: 'POST', headers: { 'X-Test-Token': stack.token }, body });

// Runs `body` (of an async function) in the window's page and gives back what it returns.
async function inPage(body, args = {}) {
  const bound = Object.entries(args).map(([k, v]) => `const ${k} = ${JSON.stringify(v)};`).join('\n');
  const res = await post('/eval', `${PRELUDE}\n${bound}\n${body}`, 45_000);
  assert.equal(res.status, 200, `the page did not answer: ${body.slice(0, 120)}`);
  const out = await res.json();
  if (out.error) throw new Error(`in the page: ${out.error}`);
  return out.value;
}

// Waits until the page (after a load) runs scripts again: a script run while it loads is lost.
async function pageReady(selector) {
  for (let i = 0; i < 60; i++) {
    // A page about to load again is marked, so that it is not taken for the one that comes.
    const res = await post('/eval', `${PRELUDE}\nreturn !window.__leaving && !!document.querySelector(${JSON.stringify(selector)});`, 1_000);
    if (res.status === 200 && (await res.json()).value === true) return;
  }
  assert.fail(`the page never showed ${selector}`);
}

async function call(name, ...args) {
  const res = await post('/call', { name, args });
  const out = await res.json();
  if (out.error) throw new Error(`${name}: ${out.error}`);
  return out.result;
}

async function control(path, body = {}) {
  const res = await send(`${stack.peerWeb}${path}`, { method: 'POST', body, headers: { 'content-type': 'application/json' } });
  assert.equal(res.status, 200, path);
  return res.json();
}
const script = (steps) => control('/control/session/script', { steps });
const streams = async () => (await (await send(`${stack.peerWeb}/control/stats`)).json()).calls.Session ?? 0;

async function useLocale(locale) {
  await call(`${SVC}/appsettings.Service.SetLocaleChoice`, locale);
  await inPage('window.__leaving = true; setTimeout(() => location.reload(), 0); return true;');
  await pageReady(`html[lang="${locale}"] [data-testid="welcome"]`);
}

before(async () => {
  // The web process sandbox cannot start as root (CI containers); tests only.
  const env = process.getuid?.() === 0 ? { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1' } : {};
  // On a display, xdg-open would start a real browser for the sign-in page: the test follows it.
  const bin = mkdtempSync(join(tmpdir(), 'fenwyr-window-bin-'));
  writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  chmodSync(join(bin, 'xdg-open'), 0o755);
  env.PATH = `${bin}:${process.env.PATH}`;
  stack = await startProcesses('fenwyr-window-', { window: true, env });
  const folder = join(stack.home, 'follow-project');
  mkdirSync(folder, { recursive: true });
  await call(`${SVC}/projectsvc.Service.AddProject`, 'follow-project', folder);
  await pageReady('[data-testid="sign-in-gate"]');
  await inPage(`
    await until(() => $('main[data-route="auth-required"]'), 'the sign-in page');
    press(await until(() => $$('button').find((b) => /^(Sign in|登录)$/.test(b.textContent.trim())), 'Sign in'));
  `);
  const link = await inPage(`
    const el = await until(() => $$('*').find((e) => e.children.length === 0 && /\\/authorize\\?request=/.test(e.textContent)), 'the sign-in link');
    return el.textContent.trim();
  `);
  // The service's page sends the browser on to the client's callback.
  const res = await fetch(link);
  assert.equal(res.status, 200);
  await inPage(`await until(() => $('main[data-route="home"]'), 'home'); return true;`);
});

after(async () => {
  if (stack) await stopProcesses(stack);
});

for (const locale of ['en-US', 'zh-CN']) {
  for (const streaming of [false, true]) {
    test(`in the window, a follow-up in the view that ran the session is answered live, ${streaming ? 'while it streams' : 'ending at once'} (${locale})`, async (t) => {
      // A run held by a failed case goes on, so that the next case starts from an ended one.
      t.after(() => control('/control/release'));
      const words = WORDS[locale];
      await useLocale(locale);
      // The sidebar has loaded the sessions saved so far.
      const rowsBefore = (await call(`${SVC}/historysvc.Service.ListSessions`, 1, 80, '')).totalItems;
      await inPage('await until(() => $$(ROW).length === n, n + " rows in the sidebar"); return true;', { n: rowsBefore });
      const opened = await streams();

      await script(answer('First answer.'));
      // Home's quick start opens an empty view; the project is chosen on it.
      await inPage(
        `
        press(await until(() => $$('[data-testid="title-bar"] button:not([disabled])').find((b) => b.textContent.trim() === words.home || b.getAttribute('aria-label') === words.home), 'Home'));
        await until(() => $('main[data-route="home"]'), 'home');
        press(await until(() => $$('[data-testid="home-quick"] button:not([disabled])').find((b) => b.textContent.includes(words.start)), 'Start diagnosis'));
        const view = await until(() => $('[data-testid="page-diagnosis"]'), 'the session view');
        press(await until(() => $$('[role="combobox"]', view).find((c) => c.getAttribute('aria-labelledby')?.split(' ').some((id) => document.getElementById(id)?.textContent.trim() === words.project)), 'the project field'));
        press(await until(() => $$('[role="option"]').find((o) => o.textContent.trim() === 'follow-project'), 'the project'));
        await until(() => !$('[role="listbox"]'), 'the project list closed');
        return true;
      `,
        { words },
      );
      const ask = (prompt) =>
        inPage(
          `
          const input = await until(() => $('[data-testid="diagnosis-input"]'), 'the input');
          type(input, prompt);
          const send = await until(() => { const b = $('[data-testid="diagnosis-send"]'); return b && !b.disabled && b; }, 'Send');
          press(send);
          await until(() => $$('[data-testid="msg-user"]').some((m) => m.textContent.includes(prompt)), 'the request shown');
          return true;
        `,
          { prompt },
        );
      const shows = (said, status) =>
        inPage(
          `
          await until(() => $('[data-testid="transcript"]')?.textContent.includes(said), said);
          await until(() => $('[data-testid="page-diagnosis"][data-status="' + status + '"]'), status);
          return true;
        `,
          { said, status },
        );
      const rows = () => inPage('return $$(ROW).map((r) => r.innerText);');

      await ask('First question');
      await shows('First answer.', 'completed');
      await inPage('await until(() => $$(ROW).length === n, "the session in the sidebar"); return true;', { n: rowsBefore + 1 });

      await script(secondAnswer(streaming));
      await ask('Second question');
      if (streaming) {
        await shows('Second answer, first part.', 'streaming');
        // Once the list has heard of the run.
        await inPage('await until(() => $$(ROW).some((r) => r.innerText.includes(word)), "the running row"); return true;', { word: words.running });
        const shown = await rows();
        assert.equal(shown.length, rowsBefore + 1, `one row for the session: ${JSON.stringify(shown)}`);
        assert.equal(shown.filter((r) => r.includes(words.running)).length, 1, JSON.stringify(shown));
        await control('/control/release');
        await shows('Second answer, last part.', 'completed');
      } else {
        await shows('Second answer.', 'completed');
      }
      assert.equal(await streams(), opened + 2, 'each Send opened one stream');
      const shown = await rows();
      assert.equal(shown.length, rowsBefore + 1, `one row for the session: ${JSON.stringify(shown)}`);

      await script(answer('Third answer.'));
      await ask('Third question');
      await shows('Third answer.', 'completed');
      assert.equal(await streams(), opened + 3, 'each Send opened one stream');
      assert.equal((await rows()).length, rowsBefore + 1);
    });
  }
}
