export interface FenwyrPalette {
  bg: { base: string; sidebar: string; content: string; surface: string; elevated: string; hover: string; active: string };
  text: { primary: string; secondary: string; muted: string };
  divider: string;
  accent: string;
  accentHover: string;
  status: { danger: string; success: string; warning: string };
}

export type ThemeMode = 'light' | 'dark';

export interface ThemePreset {
  name: string;
  mode: ThemeMode;
  palette: FenwyrPalette;
}

export const PRESETS: ThemePreset[] = [
  {
    name: 'fenwyr-light',
    mode: 'light',
    palette: {
      bg: { base: '#f5f6f8', sidebar: '#eceef2', content: '#ffffff', surface: '#ffffff', elevated: '#ffffff', hover: '#e6e9ef', active: '#dde3ec' },
      text: { primary: '#1c2128', secondary: '#4b5563', muted: '#8a93a0' },
      divider: '#dfe3e8',
      accent: '#2f6fde',
      accentHover: '#255bb8',
      status: { danger: '#d14343', success: '#2e9d5b', warning: '#c9861a' },
    },
  },
  {
    name: 'fenwyr-dark',
    mode: 'dark',
    palette: {
      bg: { base: '#1b1e24', sidebar: '#16191e', content: '#20242b', surface: '#262b33', elevated: '#2d323b', hover: '#2f3540', active: '#37404d' },
      text: { primary: '#e6e8eb', secondary: '#b1b7c1', muted: '#7c8490' },
      divider: '#343a44',
      accent: '#5b9cf5',
      accentHover: '#78aff7',
      status: { danger: '#ef6b6b', success: '#4fc480', warning: '#e4a93c' },
    },
  },
  {
    name: 'fenwyr-obsidian',
    mode: 'dark',
    palette: {
      bg: { base: '#0d0e11', sidebar: '#09090b', content: '#121317', surface: '#17191e', elevated: '#1d2026', hover: '#22252c', active: '#2a2e37' },
      text: { primary: '#ececf0', secondary: '#a9adb8', muted: '#6e7380' },
      divider: '#262931',
      accent: '#8b7cf6',
      accentHover: '#a093f8',
      status: { danger: '#f06a6a', success: '#45c07a', warning: '#e8ad3f' },
    },
  },
  {
    name: 'thornveil',
    mode: 'dark',
    palette: {
      bg: { base: '#17161b', sidebar: '#121116', content: '#1c1b21', surface: '#222128', elevated: '#29272f', hover: '#2e2c35', active: '#37343f' },
      text: { primary: '#ebe7ef', secondary: '#b6afbf', muted: '#7d7687' },
      divider: '#312e38',
      accent: '#c2577a',
      accentHover: '#d26d8e',
      status: { danger: '#ec6161', success: '#51bf85', warning: '#e0a640' },
    },
  },
];

export const DEFAULT_PRESET = 'thornveil';
export const CUSTOM_PRESET = 'fenwyr-custom';

export function presetByName(name: string): ThemePreset | undefined {
  return PRESETS.find((p) => p.name === name);
}

// Custom colours end up in style sheets: only plain colour values are let through.
const COLOUR = /^(#[0-9a-fA-F]{3,8}|(rgb|rgba|hsl|hsla)\(\s*[0-9.,%\s/]+\))$/;

function colour(v: unknown, fallback: string): string {
  return typeof v === 'string' && COLOUR.test(v.trim()) ? v.trim() : fallback;
}

function merge<T extends object>(base: T, over: unknown): T {
  const src = over && typeof over === 'object' ? (over as Record<string, unknown>) : {};
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(base)) {
    out[k] = typeof v === 'string' ? colour(src[k], v) : merge(v as object, src[k]);
  }
  return out as T;
}

// The stored custom theme: JSON {mode, palette}; missing or unusable colours come from the
// built-in preset of the same mode.
export function parseCustomTheme(json: string): ThemePreset | null {
  if (!json.trim()) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(json);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const rec = raw as Record<string, unknown>;
  const mode: ThemeMode = rec.mode === 'light' ? 'light' : 'dark';
  const base = presetByName(mode === 'light' ? 'fenwyr-light' : 'fenwyr-dark')!;
  return { name: CUSTOM_PRESET, mode, palette: merge(base.palette, rec.palette) };
}

export function serializeCustomTheme(preset: ThemePreset): string {
  return JSON.stringify({ mode: preset.mode, palette: preset.palette });
}

// "system" follows the dark preference; an unknown stored choice falls back to the default.
export function resolveThemeName(choice: string, systemDark: boolean, custom: ThemePreset | null): string {
  if (choice === 'system') return systemDark ? 'thornveil' : 'fenwyr-light';
  if (choice === CUSTOM_PRESET) return custom ? CUSTOM_PRESET : DEFAULT_PRESET;
  return presetByName(choice) ? choice : DEFAULT_PRESET;
}
