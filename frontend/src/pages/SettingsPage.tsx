import { visuallyHidden } from '@mui/utils';
import { useRef, useState } from 'react';
import { Box, Link, List, ListItemButton, ListItemText, Typography } from '@mui/material';
import { useI18n } from '../frame/appearance';
import { LanguageSelect } from './AppearanceSwitch';
import { PersonalizationSection } from './settings/Personalization';
import { StorageSection } from './settings/Storage';
import { RuntimeSection } from './settings/Runtime';
import { RoutinesSection } from './settings/Routines';
import { AuthorizationSection } from './settings/Authorization';
import { DirectivesSection } from './settings/Directives';
import { SkillsSection } from './settings/Skills';
import { PermissionRulesSection } from './settings/PermissionRules';
import { HooksSection } from './settings/Hooks';
import { McpSection } from './settings/Mcp';
import { AboutSection } from './settings/About';

const SECTIONS = [
  'personalization',
  'language',
  'storage',
  'authorization',
  'runtime',
  'directives',
  'skills',
  'routines',
  'permissionRules',
  'mcp',
  'hooks',
  'about',
] as const;
type Section = (typeof SECTIONS)[number];

// Out of sight until the keyboard reaches it, as a skip link is. In pixels: a bare 1 in `sx`
// is a width of 100%.
const UNTIL_FOCUSED = { '&:not(:focus)': visuallyHidden } as const;

export default function SettingsPage() {
  const { t } = useI18n();
  const [section, setSection] = useState<Section>('personalization');
  const items = useRef(new Map<Section, HTMLElement>());
  return (
    <Box sx={{ display: 'flex', minHeight: '100%' }} data-testid="page-settings">
      <Box component="nav" aria-label={t('routes.settings')} sx={{ width: 220, flexShrink: 0, borderRight: 1, borderColor: 'divider', py: 2 }}>
        <List dense component="div">
          {SECTIONS.map((s) => (
            <ListItemButton
              key={s}
              selected={s === section}
              aria-current={s === section ? 'page' : undefined}
              onClick={() => setSection(s)}
              ref={(el: HTMLElement | null) => {
                if (el) items.current.set(s, el);
                else items.current.delete(s);
              }}
              data-testid={`settings-tab-${s}`}
            >
              <ListItemText primary={t(`settings.sections.${s}`)} />
            </ListItemButton>
          ))}
        </List>
      </Box>
      <Box sx={{ flex: 1, p: 3, minWidth: 0, maxWidth: 960 }} data-testid={`settings-${section}`}>
        <Typography variant="h5" component="h1" sx={{ mb: 3 }}>
          {t(`settings.sections.${section}`)}
        </Typography>
        {section === 'personalization' && <PersonalizationSection />}
        {section === 'language' && <LanguageSelect />}
        {section === 'storage' && <StorageSection />}
        {section === 'runtime' && <RuntimeSection />}
        {section === 'routines' && <RoutinesSection />}
        {section === 'authorization' && <AuthorizationSection />}
        {section === 'directives' && <DirectivesSection />}
        {section === 'skills' && <SkillsSection />}
        {section === 'permissionRules' && <PermissionRulesSection />}
        {section === 'hooks' && <HooksSection />}
        {section === 'mcp' && <McpSection />}
        {section === 'about' && <AboutSection />}
        {/* A long section would otherwise leave the keyboard a long way back to the others. */}
        <Link
          component="button"
          type="button"
          onClick={() => items.current.get(section)?.focus()}
          sx={{ display: 'block', mt: 3, ...UNTIL_FOCUSED }}
          data-testid="settings-back-to-sections"
        >
          {t('settings.backToSections')}
        </Link>
      </Box>
    </Box>
  );
}
