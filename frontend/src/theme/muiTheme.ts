import { createTheme, type Theme } from '@mui/material/styles';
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

export function buildMuiTheme(preset: ThemePreset): Theme {
  const p = preset.palette;
  return createTheme({
    fenwyr: p,
    palette: {
      mode: preset.mode,
      primary: { main: p.accent, dark: p.accentHover },
      error: { main: p.status.danger },
      success: { main: p.status.success },
      warning: { main: p.status.warning },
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
        },
      },
    },
  });
}
