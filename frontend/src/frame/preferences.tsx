import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listPreferences, setPreference } from '../services/preferences';

export interface UiPreferences {
  showLogo: boolean;
  showTooltip: boolean;
  notifyDuration: number;
  desktopNotify: boolean;
  notifySound: boolean;
}

export const DEFAULT_PREFERENCES: UiPreferences = {
  showLogo: true,
  showTooltip: true,
  notifyDuration: 3000,
  desktopNotify: true,
  notifySound: false,
};

// Values are stored as JSON texts; one that does not parse to the right type keeps its default.
export function readPreferences(entries: Array<{ key: string; value: string }>): UiPreferences {
  const out: UiPreferences = { ...DEFAULT_PREFERENCES };
  for (const { key, value } of entries) {
    if (!(key in out)) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      continue;
    }
    const k = key as keyof UiPreferences;
    if (typeof parsed === typeof DEFAULT_PREFERENCES[k]) (out as unknown as Record<string, unknown>)[k] = parsed;
  }
  return out;
}

interface PreferencesValue {
  prefs: UiPreferences;
  setPref<K extends keyof UiPreferences>(key: K, value: UiPreferences[K]): Promise<void>;
}

const PreferencesContext = createContext<PreferencesValue | null>(null);

export function PreferencesProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<UiPreferences>(DEFAULT_PREFERENCES);
  const latest = useRef(prefs);
  const put = useCallback((next: UiPreferences) => {
    latest.current = next;
    setPrefs(next);
  }, []);

  useEffect(() => {
    let live = true;
    listPreferences()
      .then((entries) => live && put(readPreferences(entries)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [put]);

  // Shown at once; a failed write puts the value back (unless a later one replaced it) and fails.
  const setPref = useCallback(
    async <K extends keyof UiPreferences>(key: K, value: UiPreferences[K]) => {
      const before = latest.current[key];
      put({ ...latest.current, [key]: value });
      try {
        await setPreference(key, value);
      } catch (err) {
        if (latest.current[key] === value) put({ ...latest.current, [key]: before });
        throw err;
      }
    },
    [put],
  );

  const value = useMemo(() => ({ prefs, setPref }), [prefs, setPref]);
  return <PreferencesContext.Provider value={value}>{children}</PreferencesContext.Provider>;
}

export function usePreferences(): PreferencesValue {
  const ctx = useContext(PreferencesContext);
  if (!ctx) throw new Error('usePreferences outside PreferencesProvider');
  return ctx;
}
