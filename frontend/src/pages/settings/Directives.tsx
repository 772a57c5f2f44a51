import { useEffect, useState } from 'react';
import { Box, Button, MenuItem, Stack, TextField, Typography } from '@mui/material';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useNotices } from '../../frame/notices';
import { useDirectives, useDirectivesChanged } from '../../hooks/settings';
import { useProjects } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { LoadFailure } from '../common';
import { DIRECTIVE_MAX_BYTES, directiveOverLimit, utf8Bytes } from '../settingsModel';

interface Draft {
  root: string;
  text: string;
  read: string;
}

export function DirectivesSection() {
  const { t } = useI18n();
  const run = useAction();
  const { notify } = useNotices();
  const projects = useProjects();
  const [root, setRoot] = useState('');
  const stored = useDirectives(root);
  const changed = useDirectivesChanged();
  // A draft remembers what it was read as, and a project's draft the project it belongs to: a later
  // read (another project picked, the other text saved) replaces only a draft the user left as read.
  const [global, setGlobal] = useState<Draft | null>(null);
  const [project, setProject] = useState<Draft | null>(null);

  useEffect(() => {
    if (!stored.data) return;
    const { global: g, project: p } = stored.data;
    setGlobal((d) => (d && d.text !== d.read ? { ...d, read: g } : { root: '', text: g, read: g }));
    setProject((d) => (d && d.root === root && d.text !== d.read ? { ...d, read: p } : { root, text: p, read: p }));
  }, [stored.data, root]);

  // What was stored is read back: the service trims and cuts the text.
  const save = async (which: 'global' | 'project') => {
    const draft = which === 'global' ? global : project;
    if (!draft) return;
    const ok = await run(async () => {
      if (which === 'global') await agent.setGlobalUserDirectives(draft.text);
      else await agent.setProjectUserDirectives(draft.root, draft.text);
      return true;
    });
    if (!ok) return;
    const settled = (d: Draft | null) => (d && d.root === draft.root && d.text === draft.text ? { ...d, read: d.text } : d);
    if (which === 'global') setGlobal(settled);
    else setProject(settled);
    await changed();
    notify('success', t('common.saved'));
  };

  const editor = (which: 'global' | 'project', draft: Draft | null, set: (d: Draft) => void) => {
    const value = draft?.text ?? null;
    const text = value ?? '';
    const over = directiveOverLimit(text);
    return (
      <Box>
        <TextField
          fullWidth
          multiline
          minRows={4}
          maxRows={14}
          label={t(`settings.directives.${which}`)}
          value={text}
          disabled={value === null}
          onChange={(e) => draft && set({ ...draft, text: e.target.value })}
          error={over}
          helperText={`${t('settings.directives.bytes', { count: utf8Bytes(text), max: DIRECTIVE_MAX_BYTES })}${over ? ` ${t('settings.directives.over')}` : ''}`}
          slotProps={{ htmlInput: { 'data-testid': `directives-${which}` } }}
        />
        <Button sx={{ mt: 1 }} variant="contained" disabled={value === null} onClick={() => void save(which)}>
          {t('common.save')}
        </Button>
      </Box>
    );
  };

  return (
    <Stack spacing={3}>
      <LoadFailure query={stored} />
      {editor('global', global, setGlobal)}
      <TextField select size="small" label={t('settings.directives.projectPicker')} value={root} onChange={(e) => setRoot(e.target.value)} sx={{ maxWidth: 360 }}>
        <MenuItem value="">{t('settings.directives.none')}</MenuItem>
        {(projects.data ?? []).map((p) => (
          <MenuItem key={p.id} value={p.path}>
            {p.name}
          </MenuItem>
        ))}
      </TextField>
      {root && editor('project', project?.root === root ? project : null, setProject)}
      <Box>
        <Typography variant="h6" component="h2" sx={{ mb: 1 }}>
          {t('settings.directives.merged')}
        </Typography>
        <Box component="pre" sx={{ whiteSpace: 'pre-wrap', wordBreak: 'break-word', bgcolor: 'action.hover', p: 1, borderRadius: 1, minHeight: 40, m: 0 }} data-testid="directives-merged">
          {stored.data?.merged || t('settings.directives.mergedEmpty')}
        </Box>
      </Box>
    </Stack>
  );
}
