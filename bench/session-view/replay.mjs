// Run through run.sh. The fake service plays a session of TEXTS text pieces with TOOLS tool calls
// among them (each a real read_file, answered by the client) into a view opened from the window.
// Figures: long main-thread tasks after the view attached (PerformanceObserver "longtask"); the
// time the page's listeners spend on each text piece; main-thread task time per event over the
// whole session (CDP Performance "TaskDuration"); the JS heap after garbage collection before
// the session, at its end and for five seconds after it.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { control, openMain, signIn, startStack } from '../../frontend/e2e/harness.mjs';

const TEXTS = Number(process.env.TEXTS ?? 5000);
const TOOLS = Number(process.env.TOOLS ?? 500);
const LONG_TASK_BUDGET_MS = Number(process.env.LONG_TASK_BUDGET_MS ?? 50);
// PACE_MS: the service pauses this long after every tenth piece, so that a long text is drawn
// step by step while it streams rather than arriving at once.
const PACE_MS = Number(process.env.PACE_MS ?? 0);
const SVC = 'fenwyr/internal/services';

// Before any page script: time every listener of the two event names, and keep long tasks.
function instrument() {
  const bench = { text: [], tool: [], long: [], textAt: [] };
  window.__bench = bench;
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, fn, opts) {
    const list = name === 'diag:text' ? bench.text : name === 'diag:tool' ? bench.tool : null;
    if (!list) return add.call(this, name, fn, opts);
    return add.call(
      this,
      name,
      function (ev) {
        const t0 = performance.now();
        if (list === bench.text) bench.textAt.push(t0);
        try {
          return fn.call(this, ev);
        } finally {
          list.push(performance.now() - t0);
        }
      },
      opts,
    );
  };
  // The gaps between animation frames show the long tasks under the browser's 50 ms floor too.
  bench.frames = [];
  let last = 0;
  const frame = (t) => {
    if (last) bench.frames.push({ start: last, gap: t - last });
    last = t;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) bench.long.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

function sessionScript() {
  const steps = [{ wait: 'skill_load' }];
  const every = Math.max(1, Math.floor(TEXTS / Math.max(1, TOOLS)));
  let tools = 0;
  for (let i = 0; i < TEXTS; i++) {
    const tail = i % 40 === 39 ? '\n\n' : i % 7 === 6 ? ' **bold** ' : ' ';
    steps.push({ send: { text: { content: `piece ${i}${tail}` } } });
    if (PACE_MS > 0 && i % 10 === 9) steps.push({ delay_ms: PACE_MS });
    if ((i + 1) % every === 0 && tools < TOOLS) {
      const id = `read-${tools++}`;
      steps.push({ send: { tool_call: { call_id: id, tool: 'read_file', args_json: '{"path":"notes.txt"}' } } });
      steps.push({ wait: 'tool_result' });
    }
  }
  steps.push({ send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' });
  return steps;
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const ms = (x) => `${x.toFixed(3)} ms`;
const mb = (x) => `${(x / 1048576).toFixed(2)} MB`;

const stack = await startStack({ locale: 'en-US' });
try {
  await stack.context.addInitScript(instrument);
  const page = await openMain(stack);
  await signIn(stack, page);
  const folder = join(stack.home, 'bench-project');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'notes.txt'), 'the disk is full\n'.repeat(20));
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'bench-project', folder);
  await page.reload();
  await page.getByTestId('welcome').waitFor();

  const cdp = await stack.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  await cdp.send('HeapProfiler.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await metrics()).JSHeapUsedSize;
  };

  await control(stack, '/control/session/script', { steps: sessionScript() });
  await page.getByTestId('title-bar').getByRole('button', { name: 'Home', exact: true }).click();
  await page.getByTestId('home-quick').getByRole('button', { name: 'Start diagnosis' }).click();
  const view = page.getByTestId('page-diagnosis');
  await view.getByRole('combobox', { name: 'Project' }).click();
  await page.getByRole('option', { name: 'bench-project' }).click();
  const heapBefore = await heap();
  await view.getByTestId('diagnosis-input').fill('Replay the long session');

  if (process.env.PROFILE) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 1000 });
    await cdp.send('Profiler.start');
  }
  const t0 = Date.now();
  await view.getByTestId('diagnosis-send').click();
  // The first piece may have left a windowed view already: any piece says the view attached.
  await view.getByText(/piece \d+/).first().waitFor({ timeout: 120_000 });
  const attachedAt = await page.evaluate(() => performance.now());
  const before = await metrics();
  await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor({ timeout: 600_000 });
  await view.getByText(`piece ${TEXTS - 1}`, { exact: false }).waitFor();
  const wall = Date.now() - t0;
  const endedAt = await page.evaluate(() => performance.now());
  if (process.env.PROFILE) writeFileSync(process.env.PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  const after = await metrics();
  const heapEnd = await heap();
  const heapLater = [];
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => setTimeout(r, 1000));
    heapLater.push(await heap());
  }
  const bench = await page.evaluate(() => window.__bench);
  const longAfter = bench.long.filter((l) => l.start >= attachedAt).map((l) => l.duration);
  const events = bench.text.length + bench.tool.length;
  const taskPerEvent = ((after.TaskDuration - before.TaskDuration) * 1000) / Math.max(1, events);

  console.log(`session: ${TEXTS} text pieces, ${TOOLS} tool calls; ${bench.text.length} diag:text and ${bench.tool.length} diag:tool events reached the page in ${wall} ms`);
  console.log(`longest main-thread task after attach: ${longAfter.length ? ms(Math.max(...longAfter)) : 'none of 50 ms or more'} (${longAfter.length} tasks of 50 ms or more)`);
  const gapsAfter = bench.frames.filter((f) => f.start >= attachedAt && f.start <= endedAt).map((f) => f.gap);
  console.log(`longest gap between frames while the session streamed: ${ms(Math.max(0, ...gapsAfter))} (p99 ${ms(pct(gapsAfter, 99))})`);
  const seen = (at) => bench.textAt.filter((x) => x < at).length;
  const worst = bench.long.filter((l) => l.start >= attachedAt).sort((a, b) => b.duration - a.duration).slice(0, 5);
  console.log(`longest tasks: ${worst.map((l) => `${ms(l.duration)} after text piece ${seen(l.start)}`).join('; ') || 'none'}`);
  const gaps = bench.textAt.slice(1).map((x, i) => [x - bench.textAt[i], i + 1]).sort((a, b) => b[0] - a[0]).slice(0, 5);
  console.log(`longest pauses between text pieces reaching the page: ${gaps.map(([g, i]) => `${ms(g)} before piece ${i}`).join('; ')}`);
  console.log(`listeners per text piece: median ${ms(pct(bench.text, 50))}, p95 ${ms(pct(bench.text, 95))}, max ${ms(Math.max(...bench.text))}`);
  console.log(`listeners per tool event: median ${ms(pct(bench.tool, 50))}, p95 ${ms(pct(bench.tool, 95))}`);
  console.log(`main-thread task time per event, rendering included: ${ms(taskPerEvent)}`);
  console.log(`JS heap after GC: before ${mb(heapBefore)}, at the end ${mb(heapEnd)}, 1..5 s later ${heapLater.map(mb).join(', ')}`);

  // The same session opened again from the history after a reload (nothing of it kept in the
  // page): the time from the click to its last piece in view, the longest task meanwhile and how
  // much of it the page built.
  const sessions = await stack.call(`${SVC}/historysvc.Service.ListSessions`, 1, 1, '');
  await stack.call(`${SVC}/historysvc.Service.UpdateSessionTitle`, sessions.items[0].id, 'Bench replay');
  await page.reload();
  const row = page.getByTestId('history-sidebar').getByRole('button', { name: /^Bench replay/ });
  await row.waitFor();
  const clickAt = await page.evaluate(() => performance.now());
  await row.click();
  await view.getByText(`piece ${TEXTS - 1}`, { exact: false }).waitFor({ timeout: 120_000 });
  const shownAt = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now()))));
  await new Promise((r) => setTimeout(r, 500));
  const reopen = await page.evaluate(() => window.__bench.long);
  const reopenLong = reopen.filter((l) => l.start >= clickAt).map((l) => l.duration);
  const built = await view.getByTestId('transcript').evaluate((el) => el.getElementsByTagName('*').length);
  console.log(
    `reopened from the history: last piece shown ${ms(shownAt - clickAt)} after the click; longest task ${reopenLong.length ? ms(Math.max(...reopenLong)) : 'none of 50 ms or more'}; ${built} elements in the transcript`,
  );

  // The goal the view is held to: no main-thread task over the budget while a session streams
  // and ends (the browser reports tasks from 50 ms on).
  const over = longAfter.filter((d) => d > LONG_TASK_BUDGET_MS);
  if (over.length > 0) {
    console.log(`FAIL: ${over.length} main-thread tasks over ${LONG_TASK_BUDGET_MS} ms, the longest ${ms(Math.max(...over))}`);
    process.exitCode = 1;
  } else console.log(`ok: no main-thread task over ${LONG_TASK_BUDGET_MS} ms`);
} finally {
  await stack.stop();
}
