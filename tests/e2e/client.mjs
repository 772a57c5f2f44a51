// The real client in loopback browser mode with the fake cloud service behind it, driven through
// the same bridge the page uses: bound calls over /_bridge/call and events from /_bridge/events.
// No browser is needed; the sign-in page of the fake service is followed with fetch.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { killAndRestartClient, quitAndRestartClient, startProcesses, stopProcesses } from './processes.mjs';

export const SVC = 'fenwyr/internal/services';

// Events as the page sees them, kept in arrival order; `waitFor` resolves on the first event
// (already seen or still to come) that matches.
class EventLog {
  constructor() {
    this.events = [];
    this.waiters = [];
  }
  push(ev) {
    this.events.push(ev);
    this.waiters = this.waiters.filter((w) => {
      if (!w.match(ev)) return true;
      clearTimeout(w.timer);
      w.resolve(ev);
      return false;
    });
  }
  named(name) {
    return this.events.filter((e) => e.name === name).map((e) => e.data);
  }
  waitFor(name, pred = () => true, ms = 20_000) {
    const match = (e) => e.name === name && pred(e.data);
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen.data);
    return new Promise((resolve, reject) => {
      const w = { match, resolve: (e) => resolve(e.data) };
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no ${name} event within ${ms} ms`));
      }, ms);
      this.waiters.push(w);
    });
  }
}

async function readEvents(stack) {
  const res = await fetch(`${stack.origin}/_bridge/events`, {
    headers: { 'X-Fenwyr-Token': stack.token, Origin: stack.origin },
    signal: stack.abort.signal,
  });
  assert.equal(res.status, 200, `events: HTTP ${res.status}`);
  const decoder = new TextDecoder();
  let buf = '';
  let opened;
  stack.eventsOpen = new Promise((resolve) => (opened = resolve));
  (async () => {
    try {
      for await (const chunk of res.body) {
        buf += decoder.decode(chunk, { stream: true });
        let cut;
        while ((cut = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, cut);
          buf = buf.slice(cut + 2);
          if (block.startsWith(': open')) opened();
          const lines = block.split('\n');
          const name = lines.find((l) => l.startsWith('event:'))?.slice(6).trim();
          const data = lines
            .filter((l) => l.startsWith('data:'))
            .map((l) => l.slice(5).trimStart())
            .join('\n');
          if (!name) continue;
          let payload = data ? JSON.parse(data) : null;
          if (typeof payload === 'string') {
            try {
              payload = JSON.parse(payload);
            } catch {
              // Not every event carries JSON text.
            }
          }
          stack.log.push({ name, data: payload });
        }
      }
    } catch (err) {
      if (!stack.abort.signal.aborted) throw err;
    }
  })();
  await stack.eventsOpen;
}

export async function startStack(options = {}) {
  const stack = await startProcesses('fenwyr-session-e2e-', options);
  stack.log = new EventLog();
  stack.abort = new AbortController();

  stack.call = async (name, ...args) => {
    const res = await fetch(`${stack.origin}/_bridge/call`, {
      method: 'POST',
      headers: {
        'X-Fenwyr-Token': stack.token,
        Origin: stack.origin,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify({ name, args }),
    });
    assert.equal(res.status, 200, `${name}: HTTP ${res.status}`);
    const reply = await res.json();
    if (typeof reply.error === 'string') throw new Error(`${name}: ${reply.error}`);
    return reply.result;
  };
  // The fake service's control routes.
  stack.control = async (path, body) => {
    const res = await fetch(`${stack.peerWeb}${path}`, body === undefined ? {} : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    assert.ok(res.ok, `${path}: HTTP ${res.status}`);
    return res.json();
  };
  stack.stop = async () => {
    stack.abort.abort();
    await stopProcesses(stack);
  };
  // A crash at this moment: the client is killed and started again, and the events of the new
  // process are read from here on.
  stack.killAndRestart = async () => {
    stack.abort.abort();
    await killAndRestartClient(stack);
    stack.abort = new AbortController();
    await readEvents(stack);
  };
  // A quit at this moment: the client is asked to end, started again, and the events of the new
  // process are read from here on; resolves with how the old one ended.
  stack.quitAndRestart = async () => {
    stack.abort.abort();
    const how = await quitAndRestartClient(stack);
    stack.abort = new AbortController();
    await readEvents(stack);
    return how;
  };
  await readEvents(stack);
  return stack;
}

// Signs in the way a user does: the client's sign-in page is followed to its loopback callback.
export async function signIn(stack) {
  const started = await stack.call(`${SVC}/authsvc.service.StartBrowserLogin`);
  const completed = stack.call(`${SVC}/authsvc.service.CompleteBrowserLogin`);
  const res = await fetch(started.login_url, { redirect: 'follow' });
  assert.ok(res.ok, `sign-in page: HTTP ${res.status}`);
  return completed;
}

// A registered project folder inside the test's home.
export async function addProject(stack, name = 'project') {
  const dir = join(stack.home, name);
  mkdirSync(dir, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, name, dir);
  return dir;
}

// One stack for the tests of a file, signed in with a registered project: started before them
// (`ready` is handed the stack and the project's folder) and stopped after them.
export function signedInStack(options, ready) {
  let stack;
  before(async () => {
    stack = await startStack(options);
    await signIn(stack);
    ready(stack, await addProject(stack));
  });
  after(async () => {
    await stack?.stop();
  });
}
