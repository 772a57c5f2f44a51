// Run through run.sh. A history of SESSIONS saved sessions (10000) put in through the client's
// own import; the page loaded ROUNDS times, "View all" opened once after each load (its first
// visit, once the page is idle), then Home and "View all" opened from the title bar ROUNDS times
// each. Figures: the time from the page's start, and from each click, until the page shows its
// first session row, and the longest main-thread task meanwhile (PerformanceObserver "longtask").
// TRACE=FILE writes a performance trace of the first of the first visits. PROFILE=FILE writes a CPU profile of the page
// over the visits (a .cpuprofile for the browser's developer tools).
import { writeFileSync } from 'node:fs';
import { openMain, signIn, startStack } from '../../frontend/e2e/harness.mjs';

const SESSIONS = Number(process.env.SESSIONS ?? 10000);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const SVC = 'fenwyr/internal/services';

function instrument() {
  window.__long = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`;

const stack = await startStack({ locale: 'en-US' });
try {
  await stack.context.addInitScript(instrument);
  const page = await openMain(stack);
  await signIn(stack, page);
  const base = 1_700_000_000_000;
  for (let at = 0; at < SESSIONS; at += 1000) {
    const sessions = [];
    for (let i = at; i < Math.min(SESSIONS, at + 1000); i++) {
      sessions.push({
        id: `bench-${i}`,
        title: `Saved session ${i}`,
        prompt: `Why is the disk full on host ${i}?`,
        projectRoot: `/home/user/project-${i % 20}`,
        status: 'completed',
        source: 'server_import',
        createdAt: base + i * 60_000,
        updatedAt: base + i * 60_000 + 30_000,
      });
    }
    await stack.call(`${SVC}/historysvc.Service.ImportServerHistory`, { sessions, messages: [] });
  }
  const first = await stack.call(`${SVC}/historysvc.Service.ListSessions`, 1, 1, '');
  console.log(`history: ${first.totalItems ?? first.total_items} sessions`);
  await page.reload();
  await page.getByTestId('welcome').waitFor();

  const titleBar = page.getByTestId('title-bar');
  const timed = async (click, row) => {
    const t0 = await page.evaluate(() => performance.now());
    await click();
    await row.waitFor({ timeout: 60_000 });
    const [t1, long] = await page.evaluate(() => [performance.now(), window.__long]);
    const during = long.filter((l) => l.start >= t0).map((l) => l.duration);
    return { ms: t1 - t0, long: during.length ? Math.max(...during) : 0 };
  };
  // A performance trace of the page (for the browser's developer tools); returns its stop.
  const startTrace = async () => {
    const cdp = await stack.context.newCDPSession(page);
    const events = [];
    cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
    await cdp.send('Tracing.start', {
      transferMode: 'ReportEvents',
      traceConfig: {
        includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing',
          'v8.execute', 'disabled-by-default-devtools.timeline.frame', 'loading', 'disabled-by-default-v8.cpu_profiler'],
      },
    });
    return async () => {
      const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.end');
      await done;
      await cdp.detach();
      return events;
    };
  };
  const viewAll = () => page.getByTestId('home-recent').getByRole('button', { name: 'View all' }).click();
  const firstRow = page.locator('[data-testid^="session-row-"]').first();
  const home = [], all = [], start = [], firstAll = [];
  for (let r = 0; r < ROUNDS; r++) {
    // A fresh page: from the navigation's start until Home shows its first recent session.
    await page.reload();
    await page.getByTestId('home-recent').getByRole('button').first().waitFor({ timeout: 60_000 });
    start.push(await page.evaluate(() => performance.now()));
    // The user's first "View all" of this page, when nothing else is under way.
    await page.evaluate(() => new Promise((done) => requestIdleCallback(done, { timeout: 2000 })));
    const trace = process.env.TRACE && r === 0 ? await startTrace() : null;
    firstAll.push(await timed(viewAll, firstRow));
    if (trace) writeFileSync(process.env.TRACE, JSON.stringify({ traceEvents: await trace() }));
  }
  const cdp = process.env.PROFILE ? await stack.context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  for (let r = 0; r < ROUNDS; r++) {
    await titleBar.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByTestId('page-settings').waitFor();
    home.push(await timed(() => titleBar.getByRole('button', { name: 'Home', exact: true }).click(),
      page.getByTestId('home-recent').getByRole('button').first()));
    all.push(await timed(viewAll, firstRow));
  }
  if (cdp) writeFileSync(process.env.PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  console.log(`page load to Home's first recent session: ${fmt(start)}`);
  console.log(`Home, click to first recent session: ${fmt(home.map((x) => x.ms))}; longest task ${fmt(home.map((x) => x.long))}`);
  console.log(`View all, first visit after load, click to first row: ${fmt(firstAll.map((x) => x.ms))}; longest task ${fmt(firstAll.map((x) => x.long))}`);
  console.log(`View all, later visits, click to first row: ${fmt(all.map((x) => x.ms))}; longest task ${fmt(all.map((x) => x.long))}`);
} finally {
  await stack.stop();
}
