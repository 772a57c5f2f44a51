import { Suspense, createElement } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ROUTES, findRoute, gateTarget, markedRoute, mountedPages, navigationTarget, pageCode } from './routes';
import { autoHideMs, enqueue, type Notice } from './noticeQueue';
import { readPreferences, DEFAULT_PREFERENCES } from './preferences';
import { recoveryNoticeText } from './StorageRecoveryNotice';
import { connectionOutcome, isSignedOutError } from '../errors/classify';
import {
  SessionAliases,
  findProjectByPath,
  initials,
  liveAwareStatus,
  mergeRows,
  newProjectName,
  normalizeProjectPath,
  parseTemplateDrop,
  rowProjectRoot,
  rowSubtitle,
  titleError,
} from './sidebarModel';
import { appendPage, hasMore } from '../hooks/paging';
import { finalStatusOf, withEnds } from '../hooks/liveSessions';
import type { HistorySession } from '../services/history';
import type { LiveSessionHandle } from '../services/agent';
import type { Project } from '../services/projects';

describe('routes', () => {
  it('has the sixteen routes in order', () => {
    expect(ROUTES.map((r) => r.id)).toEqual([
      'auth-required', 'login', 'server-disconnected', 'home', 'workspaces', 'workspace-detail', 'diagnosis',
      'sessions', 'session-detail', 'diagnosis-templates', 'learn', 'search', 'knowledge', 'scheduled-tasks',
      'projects', 'settings',
    ]);
    expect(ROUTES.filter((r) => r.keepAlive).map((r) => r.id)).toEqual(['home']);
    expect(findRoute('nope')).toBeUndefined();
  });

  it.each([
    ['home', false, 'not_logged_in', 'auth-required'],
    ['settings', true, 'not_logged_in', 'auth-required'],
    ['auth-required', false, 'not_logged_in', null],
    ['login', false, 'not_logged_in', null],
    ['server-disconnected', true, 'connected', 'home'],
    ['server-disconnected', true, 'disconnected', null],
    ['home', true, 'disconnected', null],
    ['search', true, 'connected', null],
  ])('gate on %s signedIn=%s %s -> %s', (route, signedIn, status, want) => {
    expect(gateTarget(route, signedIn, status)).toBe(want);
  });

  it.each([
    // A connection that is lost shows the disconnected page, once.
    ['knowledge', true, 'connected', 'disconnected', 'server-disconnected'],
    ['home', true, 'checking', 'disconnected', 'server-disconnected'],
    ['settings', true, 'disconnected', 'disconnected', null],
    ['server-disconnected', true, 'connected', 'disconnected', null],
    ['login', true, 'connected', 'disconnected', null],
    ['home', false, 'connected', 'disconnected', 'auth-required'],
    ['server-disconnected', true, 'disconnected', 'connected', 'home'],
  ])('gate on %s signedIn=%s from %s to %s -> %s', (route, signedIn, previous, status, want) => {
    expect(gateTarget(route, signedIn, status, previous)).toBe(want);
  });

  it('keeps a visited kept-alive page under one key and gives other pages a new one per visit', () => {
    const view = (id: string, params: Record<string, string>, visited: string[]) =>
      mountedPages(id, params, new Set(visited)).map((p) => `${p.key}${p.active ? '*' : ''}`);
    expect(view('home', {}, ['home'])).toEqual(['home*']);
    expect(view('search', {}, ['home', 'search'])).toEqual(['home', 'search:{}*']);
    expect(view('home', {}, ['home', 'search'])).toEqual(['home*']);
    expect(view('search', {}, ['search'])).toEqual(['search:{}*']);
    expect(view('session-detail', { sessionId: 'a' }, ['home'])).toEqual(['home', 'session-detail:{"sessionId":"a"}*']);
    expect(view('session-detail', { sessionId: 'b' }, ['home'])).toEqual(['home', 'session-detail:{"sessionId":"b"}*']);
  });

  it('navigates by id with a copy of the parameters and refuses unknown ids', () => {
    const params = { sessionId: 's1' };
    const target = navigationTarget('diagnosis', params);
    expect(target).toEqual({ routeId: 'diagnosis', params: { sessionId: 's1' } });
    expect(target.params).not.toBe(params);
    expect(() => navigationTarget('no-such-page')).toThrow('unknown route: no-such-page');
  });

  it('renders a page fetched ahead without a loading fallback; fetches once, again after a failure', async () => {
    let loads = 0;
    const load = async () => {
      loads++;
      if (loads === 1) throw new Error('offline');
      return { default: () => createElement('p', null, 'the page') };
    };
    const firstRender = ({ page }: ReturnType<typeof pageCode>) =>
      renderToString(createElement(Suspense, { fallback: 'loading' }, createElement(page, { params: {} })));
    const ahead = pageCode(load);
    await expect(ahead.preload()).rejects.toThrow('offline');
    await ahead.preload();
    await ahead.preload();
    expect(firstRender(ahead)).toBe('<!--$--><p>the page</p><!--/$-->');
    expect(loads).toBe(2);
    expect(firstRender(pageCode(load))).toContain('loading');
  });

  it.each([
    ['diagnosis', ''],
    ['sessions', 'home'],
    ['session-detail', 'home'],
    ['workspace-detail', 'workspaces'],
    ['projects', 'workspaces'],
    ['search', 'search'],
  ])('%s marks %s', (route, marked) => {
    expect(markedRoute(route)).toBe(marked);
  });
});

describe('notices', () => {
  const n = (id: number, level: Notice['level'], text: string): Notice => ({ id, level, text });

  it('drops a notice equal to the last one waiting', () => {
    let q: Notice[] = [];
    q = enqueue(q, n(1, 'error', 'boom'));
    q = enqueue(q, n(2, 'error', 'boom'));
    q = enqueue(q, n(3, 'warning', 'boom'));
    q = enqueue(q, n(4, 'error', 'boom'));
    expect(q.map((x) => x.id)).toEqual([1, 3, 4]);
  });

  it.each([
    ['error', 5000, null],
    ['success', 5000, 5000],
    ['info', 0, 3000],
    ['warning', -1, 3000],
    ['warning', Number.NaN, 3000],
  ] as const)('%s with %d -> %s', (level, duration, want) => {
    expect(autoHideMs(level, duration)).toBe(want);
  });
});

describe('preferences', () => {
  it('reads JSON values and keeps defaults for the rest', () => {
    expect(
      readPreferences([
        { key: 'showLogo', value: 'false' },
        { key: 'notifyDuration', value: '5000' },
        { key: 'notifySound', value: '"yes"' },
        { key: 'showTooltip', value: 'not json' },
        { key: 'access_policy', value: '{}' },
      ]),
    ).toEqual({ ...DEFAULT_PREFERENCES, showLogo: false, notifyDuration: 5000 });
  });
});

describe('storage recovery notice', () => {
  it.each([
    [{ message: '数据库已恢复', backup_path: '/d/fenwyr.db.corrupted-1' }, '数据库已恢复\n备份位置：/d/fenwyr.db.corrupted-1'],
    [JSON.stringify({ message: 'm' }), 'm'],
    [{ message: '', backup_path: '/x' }, ''],
    [null, ''],
  ])('%j', (data, want) => {
    expect(recoveryNoticeText(data)).toBe(want);
  });
});

describe('connection checks', () => {
  it.each([
    [{ connected: true, error: '' }, 'connected'],
    [{ connected: false, error: 'auth_expired' }, 'signed_out'],
    [{ connected: false, error: 'not_logged_in' }, 'signed_out'],
    [{ connected: false, error: 'invalid_refresh_token' }, 'signed_out'],
    [{ connected: false, error: 'server_unavailable' }, 'disconnected'],
    [{ connected: false, error: 'connection_failed' }, 'disconnected'],
    [{ connected: false, error: 'check_failed' }, 'disconnected'],
  ])('%j -> %s', (res, want) => {
    expect(connectionOutcome(res)).toBe(want);
  });
});

describe('sign-out errors', () => {
  it.each([
    ['authsvc: not logged in', true],
    ['refresh: auth_expired', true],
    ['session_invalid', true],
    ['SESSION_EXPIRED', true],
    ['authsvc: refresh: auth: refresh: unauthenticated: refresh token revoked', true],
    ['authsvc: no refresh token', true],
    ['authsvc: refresh: auth: refresh: invalid_argument: refresh token required', true],
    ['dial tcp: connection refused', false],
    ['authsvc: refresh: auth: refresh: unavailable: service under maintenance', false],
  ])('%j -> %s', (text, want) => {
    expect(isSignedOutError(new Error(text))).toBe(want);
  });
});

const session = (over: Partial<HistorySession>): HistorySession => ({
  id: '', serverSessionId: '', parentSessionId: '', projectId: '', projectRoot: '', title: '', status: '',
  modelFamily: '', createdAt: 0, updatedAt: 0, endedAt: 0, ...over,
});
const liveSession = (over: Partial<LiveSessionHandle>): LiveSessionHandle => ({
  clientSessionId: '', serverSessionId: '', title: '', status: 'running', projectRoot: '', running: true,
  startedAt: 0, updatedAt: 0, endedAt: 0, error: '', modelFamily: '', reasoningEffort: '', titleLocked: false, resumedFrom: '', ...over,
});

describe('the live session list', () => {
  it.each([
    ['diag:end', { reason: 'REASON_CANCELLED' }, 'canceled'],
    ['diag:end', { status: 'cancelled', reason: 'REASON_NORMAL' }, 'canceled'],
    ['diag:end', { reason: 'WHATEVER' }, 'interrupted'],
    ['diag:status', { status: 'error' }, 'error'],
    ['diag:status', { phase: 'session_ended' }, 'completed'],
    ['diag:status', { phase: 'llm_empty_response' }, 'error'],
    ['diag:status', { phase: 'tool_wait' }, null],
    ['diag:status', { status: 'streaming' }, null],
    ['diag:error', { code: 'HANDSHAKE_FAILED' }, null],
  ])('%s %j ends the session as %s', (name, payload, want) => {
    expect(finalStatusOf(name, payload)).toBe(want);
  });

  it('a session seen ending is not shown running, whatever an earlier answer of the list said', () => {
    const list = [liveSession({ clientSessionId: 'a' }), liveSession({ clientSessionId: 'b' })];
    expect(withEnds(list, new Map([['a', 'canceled']])).map((l) => [l.running, l.status])).toEqual([
      [false, 'canceled'],
      [true, 'running'],
    ]);
    expect(withEnds(list, new Map())).toBe(list);
  });

  it.each([
    ['running', session({ id: 'h', status: 'active' }), [liveSession({ clientSessionId: 'h' })], 'active'],
    ['stopped, history not written yet', session({ id: 'h', status: 'active' }), [liveSession({ clientSessionId: 'h', running: false, status: 'canceled' })], 'canceled'],
    ['found by its server id', session({ id: 'h', serverSessionId: 's', status: 'active' }), [liveSession({ clientSessionId: 'c', serverSessionId: 's', running: false, status: 'error' })], 'error'],
    ['the history already knows', session({ id: 'h', status: 'completed' }), [liveSession({ clientSessionId: 'h', running: false, status: 'canceled' })], 'completed'],
    ['no live session', session({ id: 'h', status: 'active' }), [], 'active'],
    [
      'asked again after its run ended, running again',
      session({ id: 'h', status: 'active' }),
      [liveSession({ clientSessionId: 'h', running: false, status: 'completed' }), liveSession({ clientSessionId: 'c2', resumedFrom: 'h', startedAt: 2 })],
      'active',
    ],
    [
      'asked again, by its server id, and stopped',
      session({ id: 'h', serverSessionId: 's', status: 'active' }),
      [
        liveSession({ clientSessionId: 'c3', resumedFrom: 's', running: false, status: 'canceled', startedAt: 3 }),
        liveSession({ clientSessionId: 'h', running: false, status: 'completed', startedAt: 1 }),
      ],
      'canceled',
    ],
  ])('a saved session %s', (_, h, live, want) => {
    expect(liveAwareStatus(h, live)).toBe(want);
  });
});

describe('sidebar rows', () => {
  const now = new Date(2026, 5, 10, 15, 0, 0);
  const today = new Date(2026, 5, 10, 9, 0, 0).getTime();
  const yesterday = new Date(2026, 5, 9, 23, 0, 0).getTime();
  const earlier = new Date(2026, 5, 1).getTime();

  it('merges live sessions with history rows through ids seen together', () => {
    const aliases = new SessionAliases();
    // The server id was seen with the client id on an earlier live refresh.
    aliases.link(['client-1', 'server-1']);
    const rows = mergeRows(
      [session({ id: 'h1', serverSessionId: 'server-1', createdAt: today, title: 'saved' })],
      [liveSession({ clientSessionId: 'client-1' })],
      aliases,
      now,
    );
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ running: true, title: 'saved', group: 'today' });
  });

  // Each request asked after a run ended runs under a client id of its own, and the service may
  // not have named the session yet: the run is the saved session it continues.
  it.each([
    ['in the order listed', false],
    ['listed the other way', true],
  ])('shows a session asked again once, running, whatever the order of its runs (%s)', (_, reversed) => {
    const runs = [
      liveSession({ clientSessionId: 'h1', running: false, status: 'completed', startedAt: 1 }),
      liveSession({ clientSessionId: 'c2', running: false, status: 'completed', resumedFrom: 'h1', startedAt: 2 }),
      liveSession({ clientSessionId: 'c3', resumedFrom: 'h1', startedAt: 3 }),
    ];
    const rows = mergeRows(
      [session({ id: 'h1', createdAt: today, title: 'saved' })],
      reversed ? runs.reverse() : runs,
      new SessionAliases(),
      now,
    );
    expect(rows.map((r) => [r.key, r.running, r.live?.clientSessionId])).toEqual([['h:h1', true, 'c3']]);
  });

  it('shows a running session without a history row on its own, and groups by day', () => {
    const rows = mergeRows(
      [
        session({ id: 'a', createdAt: earlier }),
        session({ id: 'b', createdAt: yesterday }),
        session({ id: 'c', createdAt: today }),
      ],
      [liveSession({ clientSessionId: 'x', title: 'new' }), liveSession({ clientSessionId: 'y', running: false })],
      new SessionAliases(),
      now,
    );
    expect(rows.map((r) => [r.key, r.group])).toEqual([
      ['l:x', 'running'],
      ['h:c', 'today'],
      ['h:b', 'yesterday'],
      ['h:a', 'earlier'],
    ]);
  });

  it.each([
    [{ history: session({ projectRoot: '/home/u/proj/', modelFamily: 'standard' }), live: null, running: false }, 'proj · family:standard'],
    [{ history: session({ projectRoot: '/p', status: 'completed' }), live: null, running: false }, 'p · status:completed'],
    [{ history: null, live: liveSession({}), running: true }, 'Running'],
  ])('subtitle %#', (row, want) => {
    expect(rowSubtitle({ key: '', title: '', time: 0, group: 'today', ...row }, 'Running', (kind, v) => `${kind}:${v}`)).toBe(want);
  });

  it('names a registered project by its name, not its folder', () => {
    const row = { key: '', title: '', time: 0, group: 'today' as const, history: session({ projectRoot: '/home/u/src/api-2', modelFamily: 'standard' }), live: null, running: false };
    expect(rowSubtitle(row, 'Running', (_, v) => v, 'Billing API')).toBe('Billing API · standard');
    expect(rowProjectRoot(row)).toBe('/home/u/src/api-2');
  });

  it('replaces rows already shown when a page arrives', () => {
    const shown = [session({ id: 'a', title: 'old' }), session({ id: 'b' })];
    const merged = appendPage(shown, [session({ id: 'b', title: 'new' }), session({ id: 'c' })]);
    expect(merged.map((s) => [s.id, s.title])).toEqual([['a', 'old'], ['b', 'new'], ['c', '']]);
  });

  it.each([
    [80, 80, 200, true],
    [79, 159, 200, false],
    [80, 160, 160, false],
  ])('page of %d, %d shown of %d: more=%s', (len, shown, total, want) => {
    expect(hasMore(len, shown, total, 80)).toBe(want);
  });

  it.each([
    ['Disk full on /var', 'Dis'],
    ['  7 — errors', '7er'],
    ['网络故障诊断', '网络故'],
    ['', ''],
  ])('initials of %j -> %j', (title, want) => {
    expect(initials(title)).toBe(want);
  });
});

describe('new session', () => {
  it.each([
    ['/home/u/proj/', '/home/u/proj'],
    ['/', '/'],
    ['C:\\Users\\u\\proj\\', 'C:/Users/u/proj'],
    ['C:\\', 'C:/'],
    ['  /a//  ', '/a'],
  ])('normalises %j -> %j', (input, want) => {
    expect(normalizeProjectPath(input)).toBe(want);
  });

  const projects: Project[] = [
    { id: '1', name: 'proj', path: '/home/u/proj', status: '', defaultModelFamily: '', ignorePatterns: '', snapshotRetention: 30 },
  ];

  it('reuses a project only for the very same folder', () => {
    expect(findProjectByPath(projects, '/home/u/proj/')?.id).toBe('1');
    expect(findProjectByPath(projects, '/home/u/Proj')).toBeUndefined();
  });

  it.each([
    ['/srv/app', 'app'],
    ['/work/proj', 'proj (work)'],
  ])('names the project for %j %j', (path, want) => {
    expect(newProjectName(projects, path)).toBe(want);
  });

  it.each([
    ['', 'required'],
    ['   ', 'required'],
    ['😀'.repeat(512), null],
    ['😀'.repeat(513), 'tooLong'],
    ['a'.repeat(512), null],
  ])('title check %#', (title, want) => {
    expect(titleError(title)).toBe(want);
  });

  it.each([
    [JSON.stringify({ version: 1, template: { id: ' t1 ', title: 'Disk', prompt: 'check' } }), { id: 't1', title: 'Disk', prompt: 'check' }],
    [JSON.stringify({ version: 2, template: { id: 't', title: 'x', prompt: 'y' } }), null],
    [JSON.stringify({ version: 1, template: { id: 't', title: '', prompt: 'y' } }), null],
    ['not json', null],
  ])('template drop %#', (raw, want) => {
    expect(parseTemplateDrop(raw)).toEqual(want);
  });

  it('cuts a dropped template to its limits', () => {
    const t = parseTemplateDrop(JSON.stringify({ version: 1, template: { id: 'i'.repeat(200), title: 't'.repeat(200), prompt: 'p' } }));
    expect(t?.id.length).toBe(128);
    expect(t?.title.length).toBe(120);
  });
});
