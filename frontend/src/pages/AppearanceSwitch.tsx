import { MenuItem, Stack, TextField } from '@mui/material';
import { useAppearance, useI18n } from '../frame/appearance';
import { CUSTOM_PRESET, PRESETS } from '../theme/palettes';
import { useAction } from '../frame/action';

// Theme and language choices, also offered before sign-in so the gate reads in the user's language.
export function AppearanceSwitch() {
  return (
    <Stack direction="row" spacing={1.5}>
      <ThemeSelect />
      <LanguageSelect />
    </Stack>
  );
}

export function ThemeSelect() {
  const { t } = useI18n();
  const { themeChoice, setThemeChoice, customTheme } = useAppearance();
  const run = useAction();
  const themes = ['system', ...PRESETS.map((p) => p.name), ...(customTheme ? [CUSTOM_PRESET] : [])];
  return (
      <TextField
        select
        size="small"
        label={t('settings.theme')}
        value={themeChoice}
        onChange={(e) => void run(() => setThemeChoice(e.target.value))}
        slotProps={{ select: { inputProps: { 'data-testid': 'theme-choice' } } }}
        sx={{ minWidth: 150 }}
      >
        {themes.map((name) => (
          <MenuItem key={name} value={name}>
            {name === 'system' ? t('settings.themeSystem') : t(`settings.themes.${name}`)}
          </MenuItem>
        ))}
      </TextField>
  );
}

export function LanguageSelect() {
  const { t, localeChoice, setLocaleChoice } = useI18n();
  const run = useAction();
  return (
      <TextField
        select
        size="small"
        label={t('settings.language')}
        value={localeChoice}
        onChange={(e) => void run(() => setLocaleChoice(e.target.value))}
        slotProps={{ select: { inputProps: { 'data-testid': 'locale-choice' } } }}
        sx={{ minWidth: 150 }}
      >
        <MenuItem value="auto">{t('settings.languageAuto')}</MenuItem>
        <MenuItem value="zh-CN">简体中文</MenuItem>
        <MenuItem value="en-US">English</MenuItem>
      </TextField>
  );
}
