// The real client in loopback browser mode with the fake cloud service behind it, driven by
// Debian's Chromium. Each test file starts its own stack (fresh data directory, fresh service).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startProcesses, stopProcesses } from '../../tests/e2e/processes.mjs';
import { fnv1a32 } from './fnv.mjs';

const CHROMIUM = process.env.FENWYR_CHROMIUM || '/usr/bin/chromium';
// An MCP server written with the official SDK, started as `node <fixture> stdio`.
export const MCP_FIXTURE = join(import.meta.dirname, '../../tests/mcp-peer/fixture.mjs');

// `processes` holds the options of startProcesses (tests/e2e/processes.mjs).
export async function startStack({ locale = 'zh-CN', processes = {} } = {}) {
  const stack = await startProcesses('fenwyr-e2e-', processes);
  stack.context = await chromium.launchPersistentContext(join(stack.home, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme: 'light',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });

  // What the page reports itself (an uncaught error; a render error React caught and logged)
  // goes to the test's output, so a step that times out on a missing element still says why.
  stack.context.on('weberror', (e) => console.error(`page error: ${e.error()?.stack ?? e.error()}`));
  stack.context.on('console', (m) => {
    if (m.type() === 'error') console.error(`page console error: ${m.text()}`);
  });

  // A bound method called the way the page calls it, for setting up what a test needs. Each call
  // has its connection to itself: the client may close a kept connection that waited (its idle
  // bound), and unlike a browser this request client does not send a POST again when the
  // connection it reused turns out closed.
  stack.call = async (name, ...args) => {
    const res = await stack.context.request.post(`${stack.origin}/_bridge/call`, {
      headers: { 'X-Fenwyr-Token': stack.token, Origin: stack.origin, Connection: 'close' },
      data: { name, args },
    });
    assert.equal(res.status(), 200, `${name}: HTTP ${res.status()}`);
    const reply = await res.json();
    if (typeof reply.error === 'string') throw new Error(`${name}: ${reply.error}`);
    return reply.result;
  };

  stack.stop = async () => {
    await stack.context?.close();
    await stopProcesses(stack);
  };
  return stack;
}

export async function openMain(stack) {
  const page = stack.context.pages()[0] ?? (await stack.context.newPage());
  await page.goto(stack.startUrl);
  await page.getByTestId('sign-in-gate').waitFor();
  return page;
}

// Signs in through the browser page of the fake service and waits for home.
export async function signIn(stack, page) {
  await page.locator('main[data-route="auth-required"]').waitFor();
  await page.getByRole('button', { name: /^(Sign in|登录)$/ }).click();
  const link = page.getByText(/\/authorize\?request=/);
  await link.waitFor();
  const loginUrl = (await link.textContent()).trim();
  const browser = await stack.context.newPage();
  await browser.goto(loginUrl);
  await browser.getByText('Login successful!').waitFor();
  await browser.close();
  await page.locator('main[data-route="home"]').waitFor();
  return loginUrl;
}

// A control route of the fake service (see tests/peer/fake-service/web.mjs).
export async function control(stack, path, body = {}) {
  const res = await stack.context.request.post(`${stack.peerWeb}${path}`, { data: body });
  assert.equal(res.status(), 200, `${path}: HTTP ${res.status()}`);
  return res.json();
}

// Chooses the interface's language and loads the page again in it.
export async function useLocale(stack, page, locale) {
  await stack.call('fenwyr/internal/services/appsettings.Service.SetLocaleChoice', locale);
  await page.reload();
  await page.waitForFunction((l) => document.documentElement.lang === l, locale);
  await page.getByTestId('welcome').waitFor();
}

// Opens a page through its button in the title bar.
export async function openFromTitleBar(page, name, testId) {
  await page.getByTestId('title-bar').getByRole('button', { name, exact: true }).click();
  await page.getByTestId(testId).waitFor();
}

// A signed-in window for the agent session tests; `live` is false when the build does not bind
// live sessions, and then there is no window.
export async function startLiveStack() {
  const stack = await startStack({ locale: 'en-US' });
  try {
    await stack.call('fenwyr/internal/services/agentsvc.Service.ListLiveSessions');
  } catch {
    return { stack, live: false };
  }
  const page = await openMain(stack);
  await signIn(stack, page);
  return { stack, page, live: true };
}

// What the fake service saw of the session streams, for the tests that drive a session.
export async function serviceCalls(stack) {
  return (await (await stack.context.request.get(`${stack.peerWeb}/control/stats`)).json()).calls;
}

export async function waitForFrames(stack, kind, count) {
  const res = await stack.context.request.get(`${stack.peerWeb}/control/wait?call=SessionFrame:${kind}&count=${count}`, { timeout: 120_000 });
  assert.equal(res.status(), 200);
}

// The bodies of every frame of that kind the client sent, over all streams.
export async function sentFrames(stack, kind) {
  const log = await (await stack.context.request.get(`${stack.peerWeb}/control/session/log`)).json();
  return log.streams.flatMap((s) => s.frames).filter((f) => f.kind === kind).map((f) => f.body);
}

export const toolResultOf = async (stack, callId) => (await sentFrames(stack, 'tool_result')).find((b) => b.call_id === callId);

// A script step sending one tool call.
export const toolCall = (callId, tool, args, mutating = true) => ({
  send: { tool_call: { call_id: callId, tool, args_json: JSON.stringify(args), mutating } },
});

// Home's quick start opens an empty session view; the project is chosen on it. `words` holds the
// names of Home, the start button and the project field in the page's language.
export async function openSessionViewFromHome(page, words, project) {
  await page.getByTestId('title-bar').getByRole('button', { name: words.home, exact: true }).click();
  await page.getByTestId('home-quick').getByRole('button', { name: words.start }).click();
  const view = page.getByTestId('page-diagnosis');
  await view.waitFor();
  await view.getByRole('combobox', { name: words.project }).click();
  await page.getByRole('option', { name: project }).click();
  return view;
}

// Answers the named bound methods (called by id or by name) with `reply(which)` at the bridge;
// `reply` returning undefined lets the call through. Returns the handler for unroute.
export async function replaceCalls(page, names, reply) {
  const ids = Object.fromEntries(Object.entries(names).map(([k, n]) => [fnv1a32(n), k]));
  const bridge = async (route) => {
    const body = route.request().postDataJSON() ?? {};
    const which = ids[body.id] ?? Object.keys(names).find((k) => names[k] === body.name);
    const answer = which === undefined ? undefined : await reply(which);
    return answer === undefined ? route.continue() : route.fulfill({ json: answer });
  };
  await page.route('**/_bridge/call', bridge);
  return bridge;
}
