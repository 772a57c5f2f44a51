import type { HistorySession } from '../services/history';
import type { LiveSessionHandle } from '../services/agent';
import type { Project } from '../services/projects';

export const HISTORY_PAGE_SIZE = 80;
export const TITLE_MAX_CODE_POINTS = 512;

// Session ids seen together (client and server id of one session) belong to one session for good.
export class SessionAliases {
  private parent = new Map<string, string>();

  find(id: string): string {
    let root = id;
    while (this.parent.has(root) && this.parent.get(root) !== root) root = this.parent.get(root)!;
    if (root !== id) this.parent.set(id, root);
    return root;
  }

  link(ids: string[]): void {
    const present = ids.filter((x) => x !== '');
    if (present.length === 0) return;
    const root = this.find(present[0]);
    if (!this.parent.has(root)) this.parent.set(root, root);
    for (const id of present.slice(1)) {
      const r = this.find(id);
      if (r !== root) this.parent.set(r, root);
    }
  }
}

export type SidebarGroup = 'running' | 'today' | 'yesterday' | 'earlier';

export interface SidebarRow {
  key: string;
  title: string;
  history: HistorySession | null;
  live: LiveSessionHandle | null;
  running: boolean;
  time: number;
  group: SidebarGroup;
}

export function groupFor(time: number, now: Date): SidebarGroup {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (time >= midnight) return 'today';
  if (time >= midnight - 86_400_000) return 'yesterday';
  return 'earlier';
}

// Of the live runs of one session (a resumed session has one per request), the one to show:
// a running one, else the latest.
function preferred(a: LiveSessionHandle | undefined, b: LiveSessionHandle): LiveSessionHandle {
  if (!a) return b;
  if (a.running !== b.running) return a.running ? a : b;
  return b.startedAt > a.startedAt ? b : a;
}

// The ids that name a live run's session: its own two, and the saved session it continues.
const liveIds = (l: LiveSessionHandle) => [l.clientSessionId, l.serverSessionId, l.resumedFrom];

export function mergeRows(
  history: HistorySession[],
  live: LiveSessionHandle[],
  aliases: SessionAliases,
  now: Date,
): SidebarRow[] {
  for (const h of history) aliases.link([h.id, h.serverSessionId]);
  for (const l of live) aliases.link(liveIds(l));
  const liveByRoot = new Map<string, LiveSessionHandle>();
  const rootOf = (l: LiveSessionHandle) => {
    const id = l.clientSessionId || l.serverSessionId;
    return id ? aliases.find(id) : '';
  };
  for (const l of live) {
    const root = rootOf(l);
    if (root) liveByRoot.set(root, preferred(liveByRoot.get(root), l));
  }
  const shownRoots = new Set<string>();
  const rows: SidebarRow[] = [];
  for (const h of history) {
    const root = aliases.find(h.id || h.serverSessionId);
    const l = liveByRoot.get(root) ?? null;
    if (l) shownRoots.add(root);
    const running = !!l?.running;
    const time = h.createdAt || l?.startedAt || 0;
    rows.push({ key: `h:${h.id}`, title: h.title || l?.title || '', history: h, live: l, running, time, group: groupFor(time, now) });
  }
  const liveOnly: SidebarRow[] = [];
  for (const [root, l] of liveByRoot) {
    if (shownRoots.has(root) || !l.running) continue;
    const time = l.startedAt;
    liveOnly.push({
      key: `l:${l.clientSessionId || l.serverSessionId}`,
      title: l.title,
      history: null,
      live: l,
      running: true,
      time,
      group: time ? groupFor(time, now) : 'running',
    });
  }
  const order: SidebarGroup[] = ['running', 'today', 'yesterday', 'earlier'];
  return [...liveOnly, ...rows].sort((a, b) => order.indexOf(a.group) - order.indexOf(b.group) || b.time - a.time);
}

const LIVE_ENDS: Record<string, string> = { canceled: 'canceled', cancelled: 'canceled', error: 'error', completed: 'completed' };

// A saved session's status with what the live list knows: while the history still says "active"
// for a session the list shows stopped, the list's end is the truth.
export function liveAwareStatus(h: HistorySession, live: LiveSessionHandle[]): string {
  if (h.status !== 'active' && h.status !== '') return h.status;
  const names = new Set([h.id, h.serverSessionId].filter((x) => x !== ''));
  let l: LiveSessionHandle | undefined;
  for (const x of live) if (liveIds(x).some((id) => id !== '' && names.has(id))) l = preferred(l, x);
  if (!l || l.running) return h.status;
  return LIVE_ENDS[l.status] ?? 'interrupted';
}

export function initials(title: string): string {
  return Array.from(title)
    .filter((c) => /[\p{L}\p{N}]/u.test(c))
    .slice(0, 3)
    .join('');
}

export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? '';
}

// The project the row's session ran in: its root as the row knows it.
export const rowProjectRoot = (row: SidebarRow) => row.history?.projectRoot || row.live?.projectRoot || '';

// The project by its name (else its folder) and the model family (else the status), each in the
// words `word` gives it: `kind` says which of the two a value is.
export function rowSubtitle(
  row: SidebarRow,
  runningLabel: string,
  word: (kind: 'family' | 'status', value: string) => string = (_, v) => v,
  projectName = '',
): string {
  if (row.running) return runningLabel;
  const family = row.history?.modelFamily || row.live?.modelFamily || '';
  const status = row.history?.status || row.live?.status || '';
  const detail = family ? word('family', family) : status ? word('status', status) : '';
  return [projectName || lastSegment(rowProjectRoot(row)), detail].filter(Boolean).join(' · ');
}

// Backslashes become slashes; no trailing separator except on a root.
export function normalizeProjectPath(path: string): string {
  let p = path.trim().replace(/\\/g, '/');
  while (p.length > 1 && p.endsWith('/') && !/^[A-Za-z]:\/$/.test(p)) p = p.slice(0, -1);
  return p;
}

// Linux paths differ by case, so the same folder means the same text.
export function findProjectByPath(projects: Project[], path: string): Project | undefined {
  const want = normalizeProjectPath(path);
  return projects.find((p) => normalizeProjectPath(p.path) === want);
}

export function newProjectName(projects: Project[], path: string): string {
  const p = normalizeProjectPath(path);
  const name = lastSegment(p) || p;
  if (!projects.some((x) => x.name === name)) return name;
  const parts = p.split('/').filter(Boolean);
  const parent = parts.length >= 2 ? parts[parts.length - 2] : '';
  return parent ? `${name} (${parent})` : name;
}

export function titleLength(title: string): number {
  return Array.from(title).length;
}

export function titleError(title: string): 'required' | 'tooLong' | null {
  if (title.trim() === '') return 'required';
  if (titleLength(title) > TITLE_MAX_CODE_POINTS) return 'tooLong';
  return null;
}

export const TEMPLATE_MIME = 'application/x-fenwyr-diagnosis-template';

export interface DroppedTemplate {
  id: string;
  title: string;
  prompt: string;
}

// Drag data is outside input: trimmed, cut to its limits, dropped when incomplete.
export function parseTemplateDrop(raw: string): DroppedTemplate | null {
  try {
    const v = JSON.parse(raw) as { version?: unknown; template?: Record<string, unknown> };
    if (v.version !== 1 || !v.template || typeof v.template !== 'object') return null;
    const cut = (x: unknown, n: number) => Array.from(typeof x === 'string' ? x.trim() : '').slice(0, n).join('');
    const t = { id: cut(v.template.id, 128), title: cut(v.template.title, 120), prompt: cut(v.template.prompt, 20000) };
    return t.id && t.title && t.prompt ? t : null;
  } catch {
    return null;
  }
}

// What a dragged template card carries: the JSON record and the prompt as plain text.
export function templateTransfer(t: {
  id: string;
  title: string;
  description: string;
  prompt: string;
  tools: string[];
}): Array<[string, string]> {
  const template = { id: t.id, title: t.title, description: t.description, prompt: t.prompt, tools: t.tools };
  return [
    [TEMPLATE_MIME, JSON.stringify({ version: 1, template })],
    ['text/plain', t.prompt],
  ];
}

export function newToken(): string {
  const rand = new Uint32Array(2);
  crypto.getRandomValues(rand);
  return `${Date.now().toString(36)}-${rand[0].toString(36)}${rand[1].toString(36)}`;
}
