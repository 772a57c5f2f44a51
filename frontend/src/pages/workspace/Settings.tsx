import { useState } from 'react';
import { Button, MenuItem, Stack, TextField, Typography } from '@mui/material';
import * as projects from '../../services/projects';
import { useI18n } from '../../frame/appearance';
import { useModelModes, useProjectsChanged } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { PROJECT_STATUSES, RETENTION_DEFAULT, RETENTION_MAX, RETENTION_MIN, projectSettingsError } from '../pageModel';

export function Settings({ project }: { project: projects.Project }) {
  const { t, locale } = useI18n();
  const run = useAction();
  const changed = useProjectsChanged();
  const modes = useModelModes();
  const [name, setName] = useState(project.name);
  const [status, setStatus] = useState(project.status || 'active');
  const [family, setFamily] = useState(project.defaultModelFamily);
  const [patterns, setPatterns] = useState(project.ignorePatterns);
  const [retention, setRetention] = useState(String(project.snapshotRetention || RETENTION_DEFAULT));
  // The values last saved: "Saved" stands only while the form still holds them.
  const [savedAs, setSavedAs] = useState<string | null>(null);
  const days = Number(retention);
  const current = JSON.stringify([name, status, family, patterns, retention]);
  const error = projectSettingsError(name, days, patterns);
  const familyKeys = (modes.data ?? []).map((m) => m.key);
  // A family stored earlier stays selectable even when the service no longer offers it.
  if (family && !familyKeys.includes(family)) familyKeys.push(family);

  const save = async () => {
    if (error) return;
    const sent = current;
    setSavedAs(null);
    const ok = await run(async () => {
      await projects.updateProject({ ...project, name: name.trim(), status, defaultModelFamily: family, ignorePatterns: patterns, snapshotRetention: days });
      return true;
    });
    if (ok) {
      setSavedAs(sent);
      void changed();
    }
  };

  return (
    <Stack spacing={2} sx={{ maxWidth: 560 }} data-testid="workspace-settings">
      <TextField size="small" label={t('workspace.settings.name')} value={name} onChange={(e) => setName(e.target.value)} error={error === 'name'} />
      <TextField size="small" label={t('workspace.settings.root')} value={project.path} slotProps={{ input: { readOnly: true } }} />
      <TextField select size="small" label={t('workspace.settings.status')} value={status} onChange={(e) => setStatus(e.target.value)}>
        {PROJECT_STATUSES.map((x) => (
          <MenuItem key={x} value={x}>
            {t(`workspaces.status.${x}`)}
          </MenuItem>
        ))}
      </TextField>
      <TextField select size="small" label={t('workspace.settings.model')} value={family} onChange={(e) => setFamily(e.target.value)}>
        <MenuItem value="">{t('workspace.settings.globalDefault')}</MenuItem>
        {familyKeys.map((k) => {
          const m = modes.data?.find((x) => x.key === k);
          return (
            <MenuItem key={k} value={k}>
              {(m && (locale === 'en-US' ? m.nameEn || m.nameZh : m.nameZh || m.nameEn)) || k}
            </MenuItem>
          );
        })}
      </TextField>
      <TextField
        size="small"
        multiline
        minRows={2}
        label={t('workspace.settings.ignorePatterns')}
        value={patterns}
        onChange={(e) => setPatterns(e.target.value)}
        error={error === 'ignorePatterns'}
        helperText={t('workspace.settings.ignoreHint')}
      />
      <TextField
        size="small"
        type="number"
        label={t('workspace.settings.retention')}
        value={retention}
        onChange={(e) => setRetention(e.target.value)}
        error={error === 'retention'}
        helperText={t('workspace.settings.retentionHint', { min: RETENTION_MIN, max: RETENTION_MAX })}
        slotProps={{ htmlInput: { min: RETENTION_MIN, max: RETENTION_MAX } }}
      />
      <Stack direction="row" spacing={2} sx={{ alignItems: 'center' }}>
        <Button variant="contained" disabled={!!error} onClick={() => void save()}>
          {t('common.save')}
        </Button>
        {savedAs === current && <Typography role="status">{t('common.saved')}</Typography>}
      </Stack>
    </Stack>
  );
}
