import { method } from './call';
import { asRecord, bool, list, text } from './normalize';

const call = method('accountsvc', 'Service');

export type Severity = 'info' | 'warning' | 'error';

export interface Announcement {
  id: string;
  title: string;
  content: string;
  severity: Severity;
}

function severity(v: unknown): Severity {
  return v === 'warning' || v === 'error' ? v : 'info';
}

export function normalizeAnnouncements(raw: unknown): Announcement[] {
  return list(raw, asRecord)
    .map((r) => ({ id: text(r.id), title: text(r.title), content: text(r.content), severity: severity(r.severity) }))
    .filter((a) => a.id !== '');
}

export const getAnnouncements = async () => normalizeAnnouncements(await call('GetAnnouncements'));
export const isDismissed = async (id: string) => bool(await call('IsDismissed', id));
export const dismissAnnouncement = async (id: string) => {
  await call('DismissAnnouncement', id);
};

// The active announcements the user has not dismissed, each asked on its own; any failure shows
// none rather than an error.
export async function visibleAnnouncements(): Promise<Announcement[]> {
  try {
    const all = await getAnnouncements();
    const dismissed = await Promise.all(all.map((a) => isDismissed(a.id)));
    return all.filter((_, i) => !dismissed[i]);
  } catch {
    return [];
  }
}

export interface ModelMode {
  key: string;
  nameZh: string;
  nameEn: string;
  tier: string;
}

export const listModelModes = async (): Promise<ModelMode[]> =>
  list(await call('ListModelModes'), asRecord)
    .map((r) => ({ key: text(r.key), nameZh: text(r.name_zh), nameEn: text(r.name_en), tier: text(r.tier) }))
    .filter((m) => m.key !== '');
