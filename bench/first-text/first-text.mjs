// Run through run.sh. Send in the diagnosis view to the first streamed text on the page, RUNS
// times in one client: the fake service answers the start frame with a text at once and ends the
// session once the benchmark has seen the text (the end's own work stays out). Each run's
// timeline comes from the page (click, the connection check's call and reply, the start call and
// its reply, the first diag:text event, the text in the page, the next animation frame) and from
// the fake service's log (handshake arrival and answer, stream opening, start frame arrival, first
// frame sealed), all in Unix ms.
// Client time is the whole minus the two spans the service spends (handshake, start frame to
// text); the first run, the client's first session, is shown apart from the median of the rest.
// Beside the times, the page's main-thread task time and the client's CPU over the same span.
// TRACE=FILE writes a trace of the browser over the last run (for the developer tools); DEBUG=1
// prints each run's stamps (Unix ms) to stderr, beside the client's own output.
// PROFILE=FILE writes a CPU profile of the page over the last run, sampled every 50 µs (a
// .cpuprofile for the developer tools; its clock is the trace's).
// RENDERS=1 prints, for the last run, each React commit from the click to the frame: how many
// components it rendered and mounted, and each memoised one it drew again with the props that changed
// (named by its first element), through React's developer-tools hook.
// TLS=1 has the service speak HTTP/2 over TLS, as the real one does, with a certificate made for
// the run; the client trusts it as one of the system's authorities: it runs in a mount namespace
// of its own where the system's bundle has it added (needs root).
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { control, openMain, openSessionViewFromHome, signIn, startStack } from '../../frontend/e2e/harness.mjs';

const RUNS = Number(process.env.RUNS ?? 11);
const SVC = 'fenwyr/internal/services';
const WORDS = { home: 'Home', start: 'Start diagnosis', project: 'Project' };

// Before any page script: stamps of the send click, the start call and the first text event,
// and of the marker text reaching the page.
function instrument() {
  const now = () => performance.timeOrigin + performance.now();
  // The page calls the connection check by its numeric id (FNV-1a of the method's full name).
  let checkId = 0x811c9dc5;
  for (const c of new TextEncoder().encode('fenwyr/internal/services/authsvc.service.CheckConnection')) {
    checkId = Math.imul(checkId ^ c, 0x01000193) >>> 0;
  }
  const checkCall = new RegExp(`"id":${checkId}[,}]|\\.CheckConnection"`);
  const ft = { marker: null };
  window.__ft = ft;
  document.addEventListener(
    'click',
    (ev) => {
      if (ev.target instanceof Element && ev.target.closest('[data-testid="diagnosis-send"]') && !ft.click) {
        ft.click = now();
        performance.mark('ft-click');
      }
    },
    true,
  );
  const fetch0 = window.fetch;
  window.fetch = async function (input, init) {
    const body = typeof init?.body === 'string' ? init.body : '';
    const start = /\.(Start|Resume)LiveSession(WithAttachments)?"/.test(body);
    // The send's own connection check: the one between the click and the start call.
    const check = ft.click && !ft.call && checkCall.test(body);
    if (start) ft.call ??= now();
    if (check) ft.check ??= now();
    const res = await fetch0.call(this, input, init);
    if (start) ft.reply ??= now();
    if (check) ft.checked ??= now();
    return res;
  };
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, fn, opts) {
    if (name !== 'diag:text') return add.call(this, name, fn, opts);
    return add.call(this, name, function (ev) {
      if (ft.marker && String(ev.data).includes(ft.marker) && !ft.event) {
        ft.event = now();
        performance.mark('ft-event');
      }
      return fn.call(this, ev);
    }, opts);
  };
  new MutationObserver(() => {
    if (!ft.marker || ft.dom || !document.body.textContent.includes(ft.marker)) return;
    ft.dom = now();
    performance.mark('ft-dom');
    requestAnimationFrame(() => {
      ft.frame = now();
    });
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

// React reports every commit to a developer-tools hook, also in a production build. A component
// rendered in a commit when React cloned its fiber and marked it as having done work; a subtree
// React did not enter keeps the same child fibers as before.
function countRenders() {
  const ft = window.__ft;
  const COMPONENT = new Set([0, 1, 11, 15]);
  const commits = [];
  ft.commits = commits;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject(r) {
      this.renderers.set(1, r);
      return 1;
    },
    checkDCE() {},
    onScheduleFiberRoot() {},
    onPostCommitFiberRoot() {},
    onCommitFiberUnmount() {},
    onCommitFiberRoot(_id, root) {
      if (!ft.click || ft.frame) return;
      const c = { at: performance.timeOrigin + performance.now() - ft.click, rendered: 0, mounted: 0, memos: [] };
      c.text = document.body.textContent.includes(ft.marker);
      const mount = (f) => {
        for (let k = f.child; k; k = k.sibling) {
          if (COMPONENT.has(k.tag)) c.mounted++;
          mount(k);
        }
      };
      const where = (f) => {
        const todo = [f];
        for (let n = 0; n < todo.length && n < 200; n++) {
          const el = todo[n].tag === 5 ? todo[n].stateNode : null;
          if (el) return el.getAttribute('data-testid') || el.getAttribute('aria-label') || `${el.tagName.toLowerCase()}.${el.classList[el.classList.length - 1] ?? ''}`;
          for (let k = todo[n].child; k; k = k.sibling) todo.push(k);
        }
        return '-';
      };
      const walk = (f) => {
        for (let k = f.child; k; k = k.sibling) {
          const alt = k.alternate;
          if (!alt) {
            if (COMPONENT.has(k.tag)) c.mounted++;
            mount(k);
            continue;
          }
          if (COMPONENT.has(k.tag) && k.flags & 1) {
            c.rendered++;
            if (k.tag === 15) {
              const changed = Object.keys(k.memoizedProps).filter((p) => k.memoizedProps[p] !== alt.memoizedProps[p]);
              c.memos.push(`${where(k)}[${changed.join(',')}]`);
            }
          }
          if (k.child !== alt.child) walk(k);
        }
      };
      walk(root.current);
      commits.push(c);
    },
  };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');

const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';
function trustedCertificate() {
  const dir = mkdtempSync(join(tmpdir(), 'fenwyr-ft-tls-'));
  const [cert, key, bundle] = ['cert.pem', 'key.pem', 'bundle.pem'].map((f) => join(dir, f));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  writeFileSync(bundle, readFileSync(SYSTEM_BUNDLE, 'utf8') + readFileSync(cert, 'utf8'));
  // unshare and sh each exec the next: the client keeps the pid the bench reads its CPU from.
  const wrap = ['unshare', '--mount', 'sh', '-c', `mount --bind "$0" ${SYSTEM_BUNDLE} && exec "$@"`, bundle];
  return { dir, processes: { tls: { cert, key }, wrap } };
}
const tls = process.env.TLS === '1' ? trustedCertificate() : null;
console.log(`service over ${tls ? 'TLS' : 'cleartext HTTP/2'}`);

const stack = await startStack({ locale: 'en-US', processes: tls?.processes ?? {} });
try {
  await stack.context.addInitScript(instrument);
  if (process.env.RENDERS) await stack.context.addInitScript(countRenders);
  const page = await openMain(stack);
  await signIn(stack, page);
  const folder = join(stack.home, 'bench-project');
  mkdirSync(folder, { recursive: true });
  await stack.call(`${SVC}/projectsvc.Service.AddProject`, 'bench-project', folder);
  await page.reload();
  await page.getByTestId('welcome').waitFor();

  // Busy time that load does not stretch as it does wall time: the page's main-thread tasks and
  // the client process's CPU (all its threads), each from before the click to the frame.
  const perf = await stack.context.newCDPSession(page);
  await perf.send('Performance.enable');
  const pageTaskMs = async () =>
    (await perf.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  const clientCpuMs = () => {
    const f = readFileSync(`/proc/${stack.client.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / ticks;
  };

  const rows = [];
  for (let i = 0; i < RUNS; i++) {
    const marker = `first-words-${i}-${Date.now()}`;
    await control(stack, '/control/session/script', {
      steps: [{ send: { text: { content: marker } } }, { hold: true }, { send: { end: { reason: 'REASON_NORMAL' } } }, { end: 'ok' }],
    });
    const view = await openSessionViewFromHome(page, WORDS, 'bench-project');
    await view.getByTestId('diagnosis-input').fill(`Run ${i}`);
    await page.evaluate((m) => {
      for (const k of ['click', 'check', 'checked', 'call', 'reply', 'event', 'dom', 'frame']) delete window.__ft[k];
      if (window.__ft.commits) window.__ft.commits.length = 0;
      window.__ft.marker = m;
    }, marker);
    const before = { page: await pageTaskMs(), client: clientCpuMs() };
    const cdp = process.env.TRACE && i === RUNS - 1 ? await stack.context.newCDPSession(page) : null;
    const profiling = process.env.PROFILE && i === RUNS - 1;
    if (profiling) {
      await perf.send('Profiler.enable');
      await perf.send('Profiler.setSamplingInterval', { interval: 50 });
      await perf.send('Profiler.start');
    }
    const traced = [];
    if (cdp) {
      cdp.on('Tracing.dataCollected', (d) => traced.push(...d.value));
      await cdp.send('Tracing.start', {
        traceConfig: { includedCategories: ['devtools.timeline', 'blink.user_timing', 'v8.execute', 'disabled-by-default-devtools.timeline', 'toplevel', 'loading', 'blink'] },
      });
    }
    await view.getByTestId('diagnosis-send').click();
    await page.waitForFunction(() => window.__ft.frame, null, { timeout: 60_000 });
    const cpu = { page: (await pageTaskMs()) - before.page, client: clientCpuMs() - before.client };
    if (profiling) writeFileSync(process.env.PROFILE, JSON.stringify((await perf.send('Profiler.stop')).profile));
    await view.getByText(marker).waitFor({ timeout: 60_000 });
    await control(stack, '/control/release');
    await page.locator('[data-testid="page-diagnosis"][data-status="completed"]').waitFor({ timeout: 60_000 });
    const ft = await page.waitForFunction(() => window.__ft.frame && window.__ft).then((h) => h.jsonValue());
    if (cdp) {
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      await done;
      writeFileSync(process.env.TRACE, JSON.stringify({ traceEvents: traced }));
    }
    const log = await (await stack.context.request.get(`${stack.peerWeb}/control/session/log`)).json();
    const hs = log.handshakes.at(-1);
    const st = log.streams.at(-1);
    const startFrame = st.frames.find((f) => f.kind === 'start');
    const t = {
      click: ft.click, check: ft.check, checked: ft.checked, call: ft.call, hsIn: hs.arrived_ms, hsOut: hs.answered_ms, open: st.opened_ms,
      startIn: startFrame.arrived_ms, sent: st.first_sent_ms, reply: ft.reply, event: ft.event, dom: ft.dom, frame: ft.frame,
    };
    if (process.env.DEBUG) console.error(`FTPAGE ${JSON.stringify(t)}`);
    if (process.env.RENDERS && i === RUNS - 1) {
      for (const c of ft.commits) {
        console.log(`commit +${f1(c.at)} ms${c.text ? ' (text shown)' : ''}: rendered ${c.rendered}, mounted ${c.mounted}; memoised: ${c.memos.join(' ')}`);
      }
    }
    const service = t.hsOut - t.hsIn + (t.sent - t.startIn);
    rows.push({
      total: t.frame - t.click,
      client: t.frame - t.click - service,
      service,
      toCall: t.call - t.click,
      toCheck: t.check - t.click,
      check: t.checked - t.check,
      checkedToCall: t.call - t.checked,
      toHandshake: t.hsIn - t.call,
      handshake: t.hsOut - t.hsIn,
      toStream: t.open - t.hsOut,
      toStart: t.startIn - t.open,
      startToText: t.sent - t.startIn,
      toEvent: t.event - t.sent,
      toDom: t.dom - t.event,
      toFrame: t.frame - t.dom,
      reply: t.reply - t.call,
      pageCpu: cpu.page,
      clientCpu: cpu.client,
    });
  }

  const cols = [
    ['total', 'click to frame'],
    ['client', 'client'],
    ['service', 'service'],
    ['toCall', 'click>call'],
    ['toCheck', 'click>check call'],
    ['check', 'check call>reply'],
    ['checkedToCall', 'check reply>call'],
    ['toHandshake', 'call>handshake in'],
    ['handshake', 'handshake (svc)'],
    ['toStream', 'handshake out>stream in'],
    ['toStart', 'stream in>start frame in'],
    ['startToText', 'start>text (svc)'],
    ['toEvent', 'text>page event'],
    ['toDom', 'event>DOM'],
    ['toFrame', 'DOM>next frame'],
    ['reply', 'call>reply'],
    ['pageCpu', 'page main-thread task time'],
    ['clientCpu', 'client CPU'],
  ];
  console.log(`runs: ${RUNS} in one client; ms; run 0 is the client's first session`);
  console.log(['run', ...cols.map(([k]) => k)].join('\t'));
  rows.forEach((r, i) => console.log([i, ...cols.map(([k]) => f1(r[k]))].join('\t')));
  const later = rows.slice(1);
  console.log(['median 1..', ...cols.map(([k]) => f1(median(later.map((r) => r[k]))))].join('\t'));
  for (const [k, label] of cols) console.log(`${label}: first ${f1(rows[0][k])}, median of later ${f1(median(later.map((r) => r[k])))}`);
  // The process's CPU is counted in clock ticks (10 ms): their mean over the later runs says more.
  console.log(`client CPU, mean of later: ${f1(later.reduce((a, r) => a + r.clientCpu, 0) / Math.max(1, later.length))}`);
} finally {
  await stack.stop();
  if (tls) rmSync(tls.dir, { recursive: true, force: true });
}
