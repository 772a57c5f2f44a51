import { useEffect, useState } from 'react';
import { Box, Button, FormControlLabel, MenuItem, Slider, Stack, Switch, TextField, Typography } from '@mui/material';
import { useAppearance, useI18n } from '../../frame/appearance';
import { usePreferences, type UiPreferences } from '../../frame/preferences';
import { useDebounced } from '../../hooks/useDebounced';
import { useAction } from '../../frame/action';
import { presetByName, type FenwyrPalette, type ThemeMode, type ThemePreset } from '../../theme/palettes';
import { ThemeSelect } from '../AppearanceSwitch';
import { NOTICE_SECONDS, noticeMs, noticeSeconds } from '../settingsModel';
import { paletteFields, setPaletteField, SEED_PRESETS } from './paletteFields';

const SWITCHES: Array<keyof UiPreferences> = ['showLogo', 'showTooltip', 'desktopNotify', 'notifySound'];

export function PersonalizationSection() {
  const { t } = useI18n();
  const { prefs, setPref } = usePreferences();
  const run = useAction();
  return (
    <Stack spacing={3}>
      <ThemeSelect />
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.display.title')}
        </Typography>
        <Stack>
          {SWITCHES.map((key) => (
            <FormControlLabel
              key={key}
              control={<Switch checked={prefs[key] === true} onChange={(e) => void run(() => setPref(key, e.target.checked))} />}
              label={t(`settings.display.${key}`)}
            />
          ))}
        </Stack>
        <Typography id="notice-duration" sx={{ mt: 2 }}>
          {t('settings.display.notifyDuration', { seconds: noticeSeconds(prefs.notifyDuration) })}
        </Typography>
        <Slider
          sx={{ maxWidth: 360 }}
          aria-labelledby="notice-duration"
          min={NOTICE_SECONDS.min}
          max={NOTICE_SECONDS.max}
          step={1}
          marks
          value={noticeSeconds(prefs.notifyDuration)}
          onChange={(_e, v) => void run(() => setPref('notifyDuration', noticeMs(v as number)))}
        />
      </Box>
      <PaletteEditor />
    </Stack>
  );
}

function PaletteEditor() {
  const { t } = useI18n();
  const { customTheme, setCustomTheme, resetCustomTheme } = useAppearance();
  const run = useAction();
  const [draft, setDraft] = useState<ThemePreset | null>(customTheme);
  const [seed, setSeed] = useState(SEED_PRESETS[0]);
  const settled = useDebounced(draft);

  // Colour pickers report every move; the theme is written once the pointer rests.
  useEffect(() => {
    if (settled && settled !== customTheme) void run(() => setCustomTheme(settled));
  }, [settled]); // eslint-disable-line react-hooks/exhaustive-deps

  const start = () => {
    const base = presetByName(seed)!;
    setDraft({ ...base, palette: structuredClone(base.palette) });
  };
  const setMode = (mode: ThemeMode) => draft && setDraft({ ...draft, mode });
  const setColour = (path: string, value: string) =>
    draft && setDraft({ ...draft, palette: setPaletteField(draft.palette, path, value) as FenwyrPalette });

  return (
    <Box>
      <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
        {t('settings.palette.title')}
      </Typography>
      <Stack direction="row" spacing={1} sx={{ mb: 2, alignItems: 'center', flexWrap: 'wrap', rowGap: 1 }}>
        <TextField select size="small" label={t('settings.palette.seed')} value={seed} onChange={(e) => setSeed(e.target.value)} sx={{ minWidth: 160 }}>
          {SEED_PRESETS.map((name) => (
            <MenuItem key={name} value={name}>
              {t(`settings.themes.${name}`)}
            </MenuItem>
          ))}
        </TextField>
        <Button variant="outlined" onClick={start}>
          {t('settings.palette.start')}
        </Button>
        {customTheme && (
          <Button
            color="error"
            onClick={() => {
              setDraft(null);
              void run(resetCustomTheme);
            }}
          >
            {t('settings.palette.remove')}
          </Button>
        )}
      </Stack>
      {draft && (
        <>
          <TextField
            select
            size="small"
            label={t('settings.palette.mode')}
            value={draft.mode}
            onChange={(e) => setMode(e.target.value as ThemeMode)}
            sx={{ minWidth: 160, mb: 2 }}
          >
            <MenuItem value="light">{t('settings.palette.light')}</MenuItem>
            <MenuItem value="dark">{t('settings.palette.dark')}</MenuItem>
          </TextField>
          <Box sx={{ display: 'grid', gap: 1.5, gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))' }}>
            {paletteFields(draft.palette).map(([path, value]) => (
              <Stack key={path} direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                <input
                  id={`colour-${path}`}
                  type="color"
                  value={/^#[0-9a-fA-F]{6}$/.test(value) ? value : '#000000'}
                  onChange={(e) => setColour(path, e.target.value)}
                  style={{ width: 36, height: 28, padding: 0, border: 'none', background: 'none' }}
                />
                <Typography component="label" htmlFor={`colour-${path}`} variant="body2">
                  {t(`settings.palette.fields.${path}`)}
                </Typography>
              </Stack>
            ))}
          </Box>
        </>
      )}
    </Box>
  );
}

