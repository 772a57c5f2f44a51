import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { CssBaseline, ThemeProvider } from '@mui/material';
import * as settings from '../services/appsettings';
import { resolveLocale, translatorFor, type Locale, type TFunction } from '../i18n';
import {
  CUSTOM_PRESET,
  parseCustomTheme,
  presetByName,
  resolveThemeName,
  serializeCustomTheme,
  type ThemePreset,
} from '../theme/palettes';
import { buildMuiTheme } from '../theme/muiTheme';

// The last choices, kept locally so the first paint already has the right colours and words.
const CACHE_KEY = 'fenwyr.appearance.v1';

interface Stored {
  themeChoice: string;
  customTheme: string;
  localeChoice: string;
}

function readCache(): Stored {
  const fallback = { themeChoice: 'system', customTheme: '', localeChoice: 'auto' };
  try {
    const raw = JSON.parse(localStorage.getItem(CACHE_KEY) ?? '{}') as Partial<Stored>;
    return {
      themeChoice: typeof raw.themeChoice === 'string' ? raw.themeChoice : fallback.themeChoice,
      customTheme: typeof raw.customTheme === 'string' ? raw.customTheme : fallback.customTheme,
      localeChoice: typeof raw.localeChoice === 'string' ? raw.localeChoice : fallback.localeChoice,
    };
  } catch {
    return fallback;
  }
}

function writeCache(s: Stored): void {
  try {
    localStorage.setItem(CACHE_KEY, JSON.stringify(s));
  } catch {
    /* storage may be unavailable */
  }
}

function useSystemDark(): boolean {
  const query = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const [dark, setDark] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const listener = (e: MediaQueryListEvent) => setDark(e.matches);
    query.addEventListener('change', listener);
    return () => query.removeEventListener('change', listener);
  }, [query]);
  return dark;
}

function isKnownChoice(choice: string, custom: ThemePreset | null): boolean {
  return choice === 'system' || !!presetByName(choice) || (choice === CUSTOM_PRESET && !!custom);
}

export interface AppearanceValue {
  themeChoice: string;
  themeName: string;
  customTheme: ThemePreset | null;
  setThemeChoice(choice: string): Promise<void>;
  setCustomTheme(preset: ThemePreset): Promise<void>;
  resetCustomTheme(): Promise<void>;
}

export interface I18nValue {
  locale: Locale;
  localeChoice: string;
  setLocaleChoice(choice: string): Promise<void>;
  t: TFunction;
}

const AppearanceContext = createContext<AppearanceValue | null>(null);
const I18nContext = createContext<I18nValue | null>(null);

export function AppearanceProvider({ children }: { children: ReactNode }) {
  const [stored, setStored] = useState<Stored>(readCache);
  const latest = useRef(stored);
  const systemDark = useSystemDark();

  const update = useCallback((patch: Partial<Stored>) => {
    const next = { ...latest.current, ...patch };
    latest.current = next;
    writeCache(next);
    setStored(next);
  }, []);

  // Shown at once; when the write fails, what it changed is put back (unless a later choice
  // replaced it) and the caller hears of the failure.
  const save = useCallback(
    async (patch: Partial<Stored>, write: () => Promise<void>) => {
      const before = latest.current;
      update(patch);
      try {
        await write();
      } catch (err) {
        const keys = Object.keys(patch) as Array<keyof Stored>;
        update(Object.fromEntries(keys.filter((k) => latest.current[k] === patch[k]).map((k) => [k, before[k]])));
        throw err;
      }
    },
    [update],
  );

  useEffect(() => {
    let live = true;
    settings
      .getAppSettings()
      .then((s) => {
        if (!live) return;
        const custom = parseCustomTheme(s.customTheme);
        update({
          themeChoice: isKnownChoice(s.themeChoice, custom) ? s.themeChoice : latest.current.themeChoice,
          customTheme: s.customTheme,
          localeChoice: s.localeChoice || latest.current.localeChoice,
        });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [update]);

  const customTheme = useMemo(() => parseCustomTheme(stored.customTheme), [stored.customTheme]);
  const themeName = resolveThemeName(stored.themeChoice, systemDark, customTheme);
  const preset = (themeName === CUSTOM_PRESET ? customTheme : presetByName(themeName)) ?? presetByName('thornveil')!;
  const muiTheme = useMemo(() => buildMuiTheme(preset), [preset]);

  const appearance = useMemo<AppearanceValue>(
    () => ({
      themeChoice: stored.themeChoice,
      themeName,
      customTheme,
      setThemeChoice: (choice) => save({ themeChoice: choice }, () => settings.setThemeChoice(choice)),
      // In this order the stored choice never names a custom palette that is not stored.
      setCustomTheme: async (p) => {
        const json = serializeCustomTheme({ ...p, name: CUSTOM_PRESET });
        await save({ customTheme: json }, () => settings.setCustomTheme(json));
        await save({ themeChoice: CUSTOM_PRESET }, () => settings.setThemeChoice(CUSTOM_PRESET));
      },
      resetCustomTheme: async () => {
        if (latest.current.themeChoice === CUSTOM_PRESET) await save({ themeChoice: 'system' }, () => settings.setThemeChoice('system'));
        await save({ customTheme: '' }, () => settings.resetCustomTheme());
      },
    }),
    [stored.themeChoice, themeName, customTheme, save],
  );

  const locale = resolveLocale(stored.localeChoice || 'auto', typeof navigator !== 'undefined' ? navigator.languages ?? [] : []);
  const i18n = useMemo<I18nValue>(
    () => ({
      locale,
      localeChoice: stored.localeChoice || 'auto',
      setLocaleChoice: (choice) => save({ localeChoice: choice }, () => settings.setLocaleChoice(choice)),
      t: translatorFor(locale),
    }),
    [locale, stored.localeChoice, save],
  );

  useEffect(() => {
    document.documentElement.lang = locale;
    document.documentElement.dataset.theme = themeName;
  }, [locale, themeName]);

  return (
    <AppearanceContext.Provider value={appearance}>
      <ThemeProvider theme={muiTheme}>
        <CssBaseline />
        <I18nContext.Provider value={i18n}>{children}</I18nContext.Provider>
      </ThemeProvider>
    </AppearanceContext.Provider>
  );
}

export function useAppearance(): AppearanceValue {
  const ctx = useContext(AppearanceContext);
  if (!ctx) throw new Error('useAppearance outside AppearanceProvider');
  return ctx;
}

export function useI18n(): I18nValue {
  const ctx = useContext(I18nContext);
  if (!ctx) throw new Error('useI18n outside AppearanceProvider');
  return ctx;
}
