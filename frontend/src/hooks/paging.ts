import type { HistorySession } from '../services/history';

// A later page replaces rows already shown.
export function appendPage(shown: HistorySession[], page: HistorySession[]): HistorySession[] {
  const byId = new Map(page.map((s) => [s.id, s]));
  const kept = shown.map((s) => byId.get(s.id) ?? s);
  const known = new Set(shown.map((s) => s.id));
  return [...kept, ...page.filter((s) => !known.has(s.id))];
}

export function hasMore(lastPageLength: number, shownCount: number, total: number, pageSize: number): boolean {
  return lastPageLength >= pageSize && shownCount < total;
}
