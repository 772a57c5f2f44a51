import { createTheme, darken, getContrastRatio, lighten, type Theme } from '@mui/material/styles';
import type { FenwyrPalette, ThemePreset } from './palettes';

declare module '@mui/material/styles' {
  interface Theme {
    fenwyr: FenwyrPalette;
  }
  interface ThemeOptions {
    fenwyr?: FenwyrPalette;
  }
}

// System fonts only; Noto CJK comes from the system's fonts for Chinese.
export const FONT_STACK =
  'system-ui, -apple-system, "Segoe UI", "Noto Sans", "Noto Sans CJK SC", "Microsoft YaHei", sans-serif';

// Text needs 4.5:1 against what it sits on; MUI's own threshold for the text of filled buttons is 3.
export const TEXT_CONTRAST = 4.5;

// The colour nudged towards the text end of the theme (lighter on dark, darker on light) until it
// reads on every given background; a colour that already does is returned as it is.
export function readableOn(colour: string, backgrounds: string[], mode: 'light' | 'dark'): string {
  const ok = (c: string) => backgrounds.every((bg) => getContrastRatio(c, bg) >= TEXT_CONTRAST);
  if (ok(colour)) return colour;
  for (let step = 1; step <= 50; step++) {
    const c = mode === 'dark' ? lighten(colour, step / 50) : darken(colour, step / 50);
    if (ok(c)) return c;
  }
  return mode === 'dark' ? '#ffffff' : '#000000';
}

// The input's own autofill watch (an animation it listens for), with its keyframes in the page's
// base styles once.
const AUTO_FILL = 'mui-auto-fill';
const AUTO_FILL_CANCEL = 'mui-auto-fill-cancel';
const AUTO_FILL_KEYFRAMES = {
  [`@keyframes ${AUTO_FILL}`]: { from: { animationName: AUTO_FILL } },
  [`@keyframes ${AUTO_FILL_CANCEL}`]: { from: { animationName: AUTO_FILL_CANCEL } },
};
const AUTO_FILL_WATCH = {
  animationName: AUTO_FILL_CANCEL,
  animationDuration: '10ms',
  '&:-webkit-autofill': { animationDuration: '5000s', animationName: AUTO_FILL },
};

export function buildMuiTheme(preset: ThemePreset): Theme {
  const p = preset.palette;
  // Coloured text (links, text buttons, chips, error lines) appears on the page, the sidebar and
  // cards alike.
  const grounds = [p.bg.content, p.bg.sidebar, p.bg.surface, p.bg.base];
  const readable = (c: string) => readableOn(c, grounds, preset.mode);
  return createTheme({
    fenwyr: p,
    palette: {
      mode: preset.mode,
      contrastThreshold: TEXT_CONTRAST,
      primary: { main: readable(p.accent), dark: p.accentHover },
      error: { main: readable(p.status.danger) },
      success: { main: readable(p.status.success) },
      warning: { main: readable(p.status.warning) },
      // The presets have no colour of their own for it (a running session's status): MUI's, made
      // to read as the others do.
      info: { main: readable(preset.mode === 'dark' ? '#29b6f6' : '#0288d1') },
      background: { default: p.bg.base, paper: p.bg.surface },
      text: { primary: p.text.primary, secondary: p.text.secondary, disabled: p.text.muted },
      divider: p.divider,
      action: { hover: p.bg.hover, selected: p.bg.active },
    },
    typography: {
      fontFamily: FONT_STACK,
      fontSize: 13,
      body1: { fontSize: 13, lineHeight: 1.45 },
      body2: { fontSize: 12, lineHeight: 1.45 },
      button: { textTransform: 'none' },
    },
    shape: { borderRadius: 6 },
    components: {
      MuiCssBaseline: {
        styleOverrides: {
          body: { fontSize: 13, lineHeight: 1.45, backgroundColor: p.bg.base, color: p.text.primary },
          ...AUTO_FILL_KEYFRAMES,
        },
      },
      // Each input would otherwise add a style sheet of its own for these keyframes when it
      // mounts and take it out when it goes: the page's styles are worked out again each time.
      MuiInputBase: {
        defaultProps: { disableInjectingGlobalStyles: true },
        styleOverrides: { input: AUTO_FILL_WATCH },
      },
    },
  });
}
