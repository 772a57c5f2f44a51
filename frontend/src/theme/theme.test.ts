import { describe, expect, it } from 'vitest';
import { PRESETS, parseCustomTheme, presetByName, resolveThemeName, serializeCustomTheme } from './palettes';
import { messageIcon, readChildParams } from '../child/childwindow';
import { getContrastRatio } from '@mui/material/styles';
import { buildMuiTheme, readableOn } from './muiTheme';

describe('theme choice', () => {
  const custom = parseCustomTheme(JSON.stringify({ mode: 'light', palette: {} }));
  it.each([
    ['system', true, null, 'thornveil'],
    ['system', false, null, 'fenwyr-light'],
    ['fenwyr-obsidian', false, null, 'fenwyr-obsidian'],
    ['fenwyr-custom', false, custom, 'fenwyr-custom'],
    ['fenwyr-custom', false, null, 'thornveil'],
    ['no-such-theme', false, null, 'thornveil'],
    ['', true, null, 'thornveil'],
  ])('%j dark=%s -> %s', (choice, dark, c, want) => {
    expect(resolveThemeName(choice, dark, c)).toBe(want);
  });

  it('has the four presets', () => {
    expect(PRESETS.map((p) => [p.name, p.mode])).toEqual([
      ['fenwyr-light', 'light'],
      ['fenwyr-dark', 'dark'],
      ['fenwyr-obsidian', 'dark'],
      ['thornveil', 'dark'],
    ]);
  });
});

describe('custom palette', () => {
  it('keeps plain colours and replaces anything else with the preset of its mode', () => {
    const t = parseCustomTheme(
      JSON.stringify({
        mode: 'light',
        palette: {
          accent: '#123456',
          accentHover: 'rgb(1, 2, 3)',
          divider: 'red; background: url(http://x)',
          bg: { base: '#abc', sidebar: 'expression(alert(1))' },
          status: { danger: 42 },
        },
      }),
    )!;
    const light = presetByName('fenwyr-light')!.palette;
    expect(t.mode).toBe('light');
    expect(t.palette.accent).toBe('#123456');
    expect(t.palette.accentHover).toBe('rgb(1, 2, 3)');
    expect(t.palette.divider).toBe(light.divider);
    expect(t.palette.bg.base).toBe('#abc');
    expect(t.palette.bg.sidebar).toBe(light.bg.sidebar);
    expect(t.palette.status.danger).toBe(light.status.danger);
  });

  it.each(['', 'not json', '[]', 'null'])('%j is no custom theme', (json) => {
    expect(parseCustomTheme(json)).toBeNull();
  });

  it('survives a round trip', () => {
    const t = parseCustomTheme(JSON.stringify({ mode: 'dark', palette: { accent: '#ff0000' } }))!;
    expect(parseCustomTheme(serializeCustomTheme(t))).toEqual(t);
  });
});

describe('child window', () => {
  it('reads its query', () => {
    expect(readChildParams('?type=message&title=%3Cb%3Ex%3C%2Fb%3E&message=hi')).toEqual({
      messagingId: 'main',
      displayId: '',
      type: 'message',
      title: '<b>x</b>',
      message: 'hi',
    });
    expect(readChildParams('?id=w7').messagingId).toBe('w7');
  });

  it.each([
    ['Upload Error', 'error'],
    ['Disk warning', 'warning'],
    ['Hello', 'info'],
  ])('%j shows the %s icon', (title, icon) => {
    expect(messageIcon(title)).toBe(icon);
  });
});

describe('text contrast', () => {
  it.each(PRESETS.map((p) => [p.name, p] as const))('%s: coloured text and filled buttons read at 4.5:1', (_name, preset) => {
    const theme = buildMuiTheme(preset);
    const grounds = [preset.palette.bg.content, preset.palette.bg.sidebar, preset.palette.bg.surface];
    for (const key of ['primary', 'error', 'success', 'warning', 'info'] as const) {
      const c = theme.palette[key];
      for (const bg of grounds) expect(getContrastRatio(c.main, bg), `${key} on ${bg}`).toBeGreaterThanOrEqual(4.5);
      expect(getContrastRatio(c.contrastText, c.main), `${key} button text`).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('leaves a colour that already reads alone', () => {
    expect(readableOn('#1c2128', ['#ffffff'], 'light')).toBe('#1c2128');
    expect(getContrastRatio(readableOn('#c2577a', ['#1c1b21'], 'dark'), '#1c1b21')).toBeGreaterThanOrEqual(4.5);
  });
});
