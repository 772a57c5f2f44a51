import { describe, expect, it } from 'vitest';
import type { HistorySession } from '../services/history';
import {
  addRecent,
  ago,
  agoText,
  dateTime,
  forkTree,
  highlightSegments,
  listView,
  locationOf,
  pageAfterDelete,
  projectSettingsError,
  rangeStart,
  readRecent,
  recordRecent,
  toolOperation,
  RECENT_EVENT,
  RECENT_KEY,
  type RecentItem,
} from './pageModel';

const MIN = 60_000;
const DAY = 86_400_000;

describe('time words', () => {
  const now = Date.UTC(2026, 5, 15, 12);
  it.each([
    [0, { kind: 'never' }],
    [now - 59_999, { kind: 'justNow' }],
    [now + 5 * MIN, { kind: 'justNow' }], // a clock running ahead is not "in the future"
    [now - MIN, { kind: 'minutes', count: 1 }],
    [now - 59 * MIN - 59_000, { kind: 'minutes', count: 59 }],
    [now - 60 * MIN, { kind: 'hours', count: 1 }],
    [now - DAY + 1, { kind: 'hours', count: 23 }],
    [now - DAY, { kind: 'days', count: 1 }],
    [now - 30 * DAY + 1, { kind: 'days', count: 29 }],
  ])('%d', (time, want) => {
    expect(ago(time, now)).toEqual(want);
  });

  it('gives the date from 30 days on', () => {
    const a = ago(now - 30 * DAY, now);
    expect(a.kind).toBe('date');
  });

  // The kept formatters write what Date itself writes, in each language.
  it.each([
    ['en-US', Date.UTC(2026, 5, 15, 12, 3, 4)],
    ['zh-CN', Date.UTC(2026, 5, 15, 12, 3, 4)],
    ['en-US', 8.64e15 + 1],
    ['zh-CN', -1],
  ])('%s %d', (locale, time) => {
    const date = new Date(time);
    expect(dateTime(time, locale)).toBe(date.toLocaleString(locale));
    expect(agoText(() => '', locale, { kind: 'date', date })).toBe(date.toLocaleDateString(locale));
  });

  it('writes no moment as "-"', () => {
    expect(dateTime(0, 'en-US')).toBe('-');
  });
});

const session = (id: string, parent = '', title = id): HistorySession => ({
  id,
  serverSessionId: '',
  parentSessionId: parent,
  projectId: '',
  projectRoot: '',
  title,
  status: 'completed',
  modelFamily: '',
  createdAt: 0,
  updatedAt: 0,
  endedAt: 0,
});

describe('fork tree', () => {
  const shape = (rows: ReturnType<typeof forkTree>) => rows.map((r) => `${'-'.repeat(r.depth)}${r.session.id}:${r.parentTitle ?? ''}`);

  it('puts forks under their parent, nested, in page order', () => {
    const rows = forkTree([session('c', 'a'), session('a'), session('b'), session('d', 'c'), session('e', 'a')]);
    expect(shape(rows)).toEqual(['a:', '-c:a', '--d:c', '-e:a', 'b:']);
  });

  it('shows a fork whose parent is on another page at the top', () => {
    expect(shape(forkTree([session('x', 'gone'), session('y')]))).toEqual(['x:', 'y:']);
  });

  it('shows sessions whose parents loop, and a session naming itself, once each', () => {
    const rows = forkTree([session('p', 'q'), session('q', 'p'), session('s', 's')]);
    expect(rows.map((r) => r.session.id).sort()).toEqual(['p', 'q', 's']);
  });
});

describe('paging after a delete', () => {
  it.each([
    [3, 1, 2],
    [3, 2, 3],
    [1, 1, 1],
    [2, 0, 1],
  ])('page %d with %d rows -> %d', (page, rows, want) => {
    expect(pageAfterDelete(page, rows)).toBe(want);
  });
});

describe('project settings', () => {
  it.each([
    ['app', 30, '', null],
    ['app', 1, '["node_modules", "*.log"]', null],
    ['app', 365, '[]', null],
    ['app', 0, '', 'retention'],
    ['app', 366, '', 'retention'],
    ['app', 2.5, '', 'retention'],
    ['app', 30, 'node_modules', 'ignorePatterns'],
    ['app', 30, '{"a":1}', 'ignorePatterns'],
    ['app', 30, '[1]', 'ignorePatterns'],
    ['  ', 30, '', 'name'],
  ])('%j, %d days, %j', (name, days, patterns, want) => {
    expect(projectSettingsError(name, days, patterns)).toBe(want);
  });
});

describe('files tab', () => {
  it.each([
    ['write_file', 'write'],
    ['apply_patch', 'write'],
    ['delete_file', 'delete'],
    ['run_command', 'command'],
    ['read_file', 'read'],
    ['grep', 'read'],
  ])('%s is a %s', (tool, op) => {
    expect(toolOperation(tool)).toBe(op);
  });

  it.each([
    ['/srv/app/src/main.c', '/srv/app/src'],
    ['/etc', '/'],
    ['', '/srv/app'],
    ['relative.txt', '/srv/app'],
  ])('%j opens %j', (path, want) => {
    expect(locationOf(path, '/srv/app')).toBe(want);
  });
});

describe('search', () => {
  it('counts the time range back from now', () => {
    expect(rangeStart('any', 1e12)).toBe(0);
    expect(rangeStart('7', 1e12)).toBe(1e12 - 7 * DAY);
    expect(rangeStart('90', 1e12)).toBe(1e12 - 90 * DAY);
  });

  const marked = (snippet: string, ranges: Array<[number, number]>) =>
    highlightSegments(snippet, ranges)
      .map((s) => (s.hit ? `[${s.text}]` : s.text))
      .join('');

  it.each([
    ['abcd', [[0, 3]], '[abc]d'],
    ['…the disk is full', [[5, 4], [13, 4]], '…the [disk] is [full]'],
    ['磁盘😀已满', [[2, 1], [3, 2]], '磁盘[😀][已满]'],
    ['abcdef', [[1, 3], [2, 1]], 'a[bcd]ef'],
    ['abc', [[2, 5]], 'ab[c]'],
    ['abc', [], 'abc'],
  ] as Array<[string, Array<[number, number]>, string]>)('%j %j', (snippet, ranges, want) => {
    expect(marked(snippet, ranges)).toBe(want);
  });
});

describe('recently opened', () => {
  const item = (sessionId: string, seq: number): RecentItem => ({ sessionId, seq, title: sessionId, openedAt: seq });

  it('keeps the last ten, newest first, once each', () => {
    let list: RecentItem[] = [];
    for (let i = 0; i < 12; i++) list = addRecent(list, item(`s${i}`, i));
    list = addRecent(list, item('s5', 5));
    expect(list.map((x) => x.sessionId)).toEqual(['s5', 's11', 's10', 's9', 's8', 's7', 's6', 's4', 's3', 's2']);
  });

  it('stores the list and announces the change', () => {
    const store = new Map<string, string>();
    const events: Event[] = [];
    const target = {
      localStorage: {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => void store.set(k, v),
      } as Storage,
      dispatchEvent: (e: Event) => events.push(e) > 0,
    };
    recordRecent(target, item('a', 1));
    recordRecent(target, item('b', 2));
    expect(readRecent(target.localStorage).map((x) => x.sessionId)).toEqual(['b', 'a']);
    expect(events.map((e) => e.type)).toEqual([RECENT_EVENT, RECENT_EVENT]);
    expect(JSON.parse(store.get(RECENT_KEY)!)).toHaveLength(2);
  });

  it.each(['not json', '{"a":1}', '[1, null, {"title":"x"}]'])('reads %j as nothing', (raw) => {
    expect(readRecent({ getItem: () => raw })).toEqual([]);
  });
});

describe('list view', () => {
  // A failed reload keeps what was read; only the words for none depend on the rule.
  it.each([
    ['loading', { isSuccess: false, data: undefined }, false, { items: [], empty: false }],
    ['read, none', { isSuccess: true, data: [] }, false, { items: [], empty: true }],
    ['read, some', { isSuccess: true, data: [1] }, true, { items: [1], empty: false }],
    ['first load failed', { isSuccess: false, data: undefined }, true, { items: [], empty: false }],
    ['reload failed after none', { isSuccess: false, data: [] }, false, { items: [], empty: false }],
    ['reload failed after none, kept', { isSuccess: false, data: [] }, true, { items: [], empty: true }],
    ['reload failed after some', { isSuccess: false, data: [2] }, false, { items: [2], empty: false }],
  ])('%s', (_, load, staleEmpty, want) => {
    expect(listView<number>(load, staleEmpty)).toEqual(want);
  });
});
