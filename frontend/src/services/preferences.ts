import { method } from './call';
import { asRecord, list, text } from './normalize';

const call = method('preferences', 'Service');

export interface PreferenceEntry {
  key: string;
  value: string;
}

export async function listPreferences(): Promise<PreferenceEntry[]> {
  return list(await call('List'), (e) => {
    const r = asRecord(e);
    return { key: text(r.key), value: text(r.value) };
  });
}

// Values are JSON texts.
export const setPreference = async (key: string, value: unknown) =>
  void (await call('Set', key, JSON.stringify(value)));
export const resetPreferences = async () => void (await call('Reset'));
