import type { HistorySession } from '../services/history';
import { lastSegment } from '../frame/sidebarModel';

export const HISTORY_PAGE_SIZE = 20;
export const SEARCH_PAGE_SIZE = 20;
export const RECENT_ON_HOME = 3;
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// How long ago something happened, in the words the cards use.
export type Ago =
  | { kind: 'never' }
  | { kind: 'justNow' }
  | { kind: 'minutes' | 'hours' | 'days'; count: number }
  | { kind: 'date'; date: Date };

export function ago(time: number, now: number): Ago {
  if (!time) return { kind: 'never' };
  const d = Math.max(0, now - time);
  if (d < MINUTE) return { kind: 'justNow' };
  if (d < HOUR) return { kind: 'minutes', count: Math.floor(d / MINUTE) };
  if (d < DAY) return { kind: 'hours', count: Math.floor(d / HOUR) };
  if (d < 30 * DAY) return { kind: 'days', count: Math.floor(d / DAY) };
  return { kind: 'date', date: new Date(time) };
}

export function agoText(t: (key: string, p?: Record<string, unknown>) => string, locale: string, a: Ago): string {
  if (a.kind === 'date') return formatted(a.date.getTime(), locale, 'date');
  if (a.kind === 'never' || a.kind === 'justNow') return t(`time.${a.kind}`);
  return t(`time.${a.kind}`, { count: a.count });
}

// One formatter per language and form, kept: Date's toLocaleString builds a new one on every call
// (about a millisecond), which a table pays on every row.
const formatters = new Map<string, Intl.DateTimeFormat>();
const DATE = { year: 'numeric', month: 'numeric', day: 'numeric' } as const;
const TIME = { hour: 'numeric', minute: 'numeric', second: 'numeric' } as const;

function formatter(locale: string, form: 'date' | 'dateTime'): Intl.DateTimeFormat {
  const key = `${form}:${locale}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, form === 'date' ? DATE : { ...DATE, ...TIME });
    formatters.set(key, f);
  }
  return f;
}

function formatted(time: number, locale: string, form: 'date' | 'dateTime'): string {
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? date.toLocaleString(locale) : formatter(locale, form).format(date);
}

// A moment as the user's language writes a date and time; "-" for none.
export function dateTime(time: number, locale: string): string {
  return time ? formatted(time, locale, 'dateTime') : '-';
}

// The first formatter of a page costs tens of milliseconds (the language's calendar data is
// read then): made while the user is still on another page.
export function prepareDateTime(locale: string): void {
  formatter(locale, 'dateTime');
}

export interface TreeRow {
  session: HistorySession;
  depth: number;
  // Title of the session this one was forked from ("" when it has none), when it is on the
  // same page.
  parentTitle: string | null;
}

// Forks are shown under their parent, in page order; a fork whose parent is not on the page is
// a top-level row. A parent chain that loops is cut where it closes.
export function forkTree(sessions: HistorySession[]): TreeRow[] {
  const byId = new Map(sessions.map((s) => [s.id, s]));
  const children = new Map<string, HistorySession[]>();
  const roots: HistorySession[] = [];
  for (const s of sessions) {
    const parent = s.parentSessionId && s.parentSessionId !== s.id ? byId.get(s.parentSessionId) : undefined;
    if (parent) children.set(parent.id, [...(children.get(parent.id) ?? []), s]);
    else roots.push(s);
  }
  const out: TreeRow[] = [];
  const placed = new Set<string>();
  const walk = (s: HistorySession, depth: number, parentTitle: string | null) => {
    if (placed.has(s.id)) return;
    placed.add(s.id);
    out.push({ session: s, depth, parentTitle });
    for (const c of children.get(s.id) ?? []) walk(c, depth + 1, s.title);
  };
  for (const r of roots) walk(r, 0, null);
  // Sessions caught in a loop have no root: show them flat.
  for (const s of sessions) walk(s, 0, null);
  return out;
}

// Deleting the last row of a page shows the page before it.
export function pageAfterDelete(page: number, rowsOnPage: number): number {
  return rowsOnPage <= 1 && page > 1 ? page - 1 : page;
}

export const RETENTION_MIN = 1;
export const RETENTION_MAX = 365;
export const RETENTION_DEFAULT = 30;

export type SettingsError = 'retention' | 'ignorePatterns' | 'name' | null;

export function projectSettingsError(name: string, retention: number, ignorePatterns: string): SettingsError {
  if (name.trim() === '') return 'name';
  if (!Number.isInteger(retention) || retention < RETENTION_MIN || retention > RETENTION_MAX) return 'retention';
  if (ignorePatterns.trim() !== '') {
    try {
      const v: unknown = JSON.parse(ignorePatterns);
      if (!Array.isArray(v) || v.some((x) => typeof x !== 'string')) return 'ignorePatterns';
    } catch {
      return 'ignorePatterns';
    }
  }
  return null;
}

export type Operation = 'write' | 'delete' | 'command' | 'read';

export function toolOperation(tool: string): Operation {
  if (tool === 'write_file' || tool === 'apply_patch') return 'write';
  if (tool === 'delete_file') return 'delete';
  if (tool === 'run_command') return 'command';
  return 'read';
}

// The folder "Open location" shows: the path's own folder, else the project root.
export function locationOf(path: string, root: string): string {
  const p = path.trim().replace(/\/+$/, '');
  const cut = p.lastIndexOf('/');
  if (cut > 0) return p.slice(0, cut);
  if (cut === 0) return '/';
  return root;
}

export const RULE_TOOLS = ['write_file', 'delete_file', 'apply_patch', 'run_command'];
export const RULE_MODES = ['always_ask', 'auto_approve', 'always_deny'];
export const POLICY_ACTIONS = ['redact', 'block', 'allow'];
export const PROJECT_STATUSES = ['active', 'archived'];

export type TimeRange = 'any' | '7' | '30' | '90';
export const TIME_RANGES: TimeRange[] = ['any', '7', '30', '90'];

// The start of a search's time range, counted back from now; 0 leaves it open.
export function rangeStart(range: TimeRange, now: number): number {
  return range === 'any' ? 0 : now - Number(range) * DAY;
}

export interface Segment {
  text: string;
  hit: boolean;
}

// A snippet cut into plain and highlighted parts; ranges count characters, not UTF-16 units,
// and a range that overlaps an earlier one or runs past the end is clipped.
export function highlightSegments(snippet: string, ranges: Array<[number, number]>): Segment[] {
  const chars = Array.from(snippet);
  const out: Segment[] = [];
  let pos = 0;
  const push = (end: number, hit: boolean) => {
    if (end > pos) out.push({ text: chars.slice(pos, end).join(''), hit });
    pos = Math.max(pos, end);
  };
  for (const [start, length] of [...ranges].sort((a, b) => a[0] - b[0])) {
    const s = Math.max(start, pos);
    const e = Math.min(start + length, chars.length);
    if (e <= s) continue;
    push(s, false);
    push(e, true);
  }
  push(chars.length, false);
  return out;
}

export function projectStatusKey(status: string): 'archived' | 'active' {
  return status === 'archived' ? 'archived' : 'active';
}

export type StatusTone = 'success' | 'warning' | 'default' | 'info' | 'error';

export function statusTone(status: string): StatusTone {
  switch (status) {
    case 'completed':
      return 'success';
    case 'interrupted':
      return 'warning';
    case 'active':
      return 'info';
    case 'error':
    case 'insufficient_credit':
      return 'error';
    default:
      return 'default';
  }
}

export function projectName(path: string): string {
  return lastSegment(path) || path;
}

export const RECENT_KEY = 'fenwyr.recentTabs.v1';
export const RECENT_EVENT = 'fenwyr:recentTabs:changed';
export const RECENT_MAX = 10;

export interface RecentItem {
  sessionId: string;
  title: string;
  seq: number;
  openedAt: number;
}

export function readRecent(storage: Pick<Storage, 'getItem'>): RecentItem[] {
  try {
    const v: unknown = JSON.parse(storage.getItem(RECENT_KEY) ?? '[]');
    if (!Array.isArray(v)) return [];
    return v
      .filter((x): x is RecentItem => !!x && typeof x === 'object' && typeof (x as RecentItem).sessionId === 'string')
      .slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

// The newest first; opening the same message again moves it to the front.
export function addRecent(list: RecentItem[], item: RecentItem): RecentItem[] {
  const rest = list.filter((x) => !(x.sessionId === item.sessionId && x.seq === item.seq));
  return [item, ...rest].slice(0, RECENT_MAX);
}

export function recordRecent(target: Pick<Window, 'localStorage' | 'dispatchEvent'>, item: RecentItem): void {
  const next = addRecent(readRecent(target.localStorage), item);
  try {
    target.localStorage.setItem(RECENT_KEY, JSON.stringify(next));
  } catch {
    return;
  }
  target.dispatchEvent(new CustomEvent(RECENT_EVENT, { detail: next }));
}

// What a list shows of its load: the items it holds (a failed reload keeps them) and whether to
// say there are none, which waits for a load that succeeded unless `staleEmpty` keeps it too.
export function listView<T>(load: { isSuccess: boolean; data: T[] | undefined }, staleEmpty: boolean): { items: T[]; empty: boolean } {
  const items = load.data ?? [];
  return { items, empty: items.length === 0 && (staleEmpty ? load.data !== undefined : load.isSuccess) };
}
