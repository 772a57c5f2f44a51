import { useState } from 'react';
import {
  Button,
  Card,
  CardActions,
  CardContent,
  Chip,
  FormControlLabel,
  MenuItem,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import * as routines from '../../services/routines';
import { useI18n } from '../../frame/appearance';
import { useRoutines, useRoutinesChanged } from '../../hooks/settings';
import { useProjects } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { EditorDialog, ListSection, useEditorDialog, type Editing } from '../common';
import { ROUTINE_INSTRUCTIONS_MAX, ROUTINE_MODES, parseLines, routineInstructionsLength } from '../settingsModel';

const blank = (projectRoot: string): routines.Routine => ({
  id: '',
  projectRoot,
  name: '',
  description: '',
  instructions: '',
  mode: '',
  commandBlacklist: [],
  enabled: true,
  defaultEnabled: true,
  updatedAt: 0,
  permissions: null,
});

interface Draft {
  routine: routines.Routine;
  // The commands it may not run, one a line as typed.
  blacklist: string;
}

export function RoutinesSection() {
  const { t } = useI18n();
  const run = useAction();
  const changed = useRoutinesChanged();
  const projects = useProjects();
  const [scope, setScope] = useState('');
  const list = useRoutines(scope);
  const editor = useEditorDialog<routines.Routine, Draft>({
    draft: (routine) => ({ routine, blacklist: routine.commandBlacklist.join('\n') }),
    ready: ({ routine: r }) => r.name.trim() !== '' && routineInstructionsLength(r.instructions) <= ROUTINE_INSTRUCTIONS_MAX,
    save: async ({ routine: r, blacklist }) => {
      await routines.upsertRoutine({ ...r, name: r.name.trim(), commandBlacklist: parseLines(blacklist) });
      void changed();
      return true;
    },
  });

  const toggle = async (r: routines.Routine, enabled: boolean) => {
    if (await run(async () => (await routines.setRoutineEnabled(r.id, enabled), true))) void changed();
  };
  const remove = async (r: routines.Routine) => {
    if (await run(async () => (await routines.deleteRoutine(r.id), true))) void changed();
  };

  return (
    <Stack spacing={2}>
      <ListSection
        query={list}
        staleEmpty
        toolbar={
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
            <TextField select size="small" label={t('settings.routines.scope')} value={scope} onChange={(e) => setScope(e.target.value)} sx={{ minWidth: 260 }}>
              <MenuItem value="">{t('settings.routines.global')}</MenuItem>
              {(projects.data ?? []).map((p) => (
                <MenuItem key={p.id} value={p.path}>
                  {p.name}
                </MenuItem>
              ))}
            </TextField>
            <Button variant="contained" startIcon={<AddRounded />} onClick={() => editor.open(blank(scope))}>
              {t('settings.routines.create')}
            </Button>
          </Stack>
        }
        empty={t('settings.routines.empty')}
        onEdit={editor.open}
        remove={{
          text: (r) => t('settings.routines.deleteConfirm', { name: r.name }),
          label: t('settings.routines.delete'),
          onConfirm: (r) => void remove(r),
        }}
      >
        {(items, act) =>
          items.map((r) => (
            <Card key={r.id} variant="outlined" data-testid={`routine-${r.id}`}>
              <CardContent>
                <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                  <Typography variant="h6" component="h2" sx={{ flex: 1, minWidth: 0 }}>
                    {r.name}
                  </Typography>
                  <Chip size="small" variant="outlined" label={r.projectRoot ? r.projectRoot : t('settings.routines.global')} />
                  <FormControlLabel
                    control={<Switch checked={r.enabled} onChange={(e) => void toggle(r, e.target.checked)} />}
                    label={t('settings.routines.enabled')}
                  />
                </Stack>
                {r.description && <Typography color="text.secondary">{r.description}</Typography>}
              </CardContent>
              <CardActions>
                <Button size="small" onClick={() => act.edit(r)}>
                  {t('settings.routines.edit')}
                </Button>
                <Button size="small" color="error" onClick={() => act.remove(r)}>
                  {t('settings.routines.delete')}
                </Button>
              </CardActions>
            </Card>
          ))
        }
      </ListSection>
      {editor.editing && <RoutineEditor editor={editor.editing} />}
    </Stack>
  );
}

function RoutineEditor({ editor }: { editor: Editing<routines.Routine, Draft> }) {
  const { t } = useI18n();
  const { routine: r, blacklist } = editor.draft;
  const setR = (routine: routines.Routine) => editor.setDraft({ routine, blacklist });
  const length = routineInstructionsLength(r.instructions);
  const tooLong = length > ROUTINE_INSTRUCTIONS_MAX;
  const canSave = r.name.trim() !== '' && !tooLong && !editor.saving;

  return (
    <EditorDialog
      editor={editor}
      maxWidth="md"
      title={editor.item.id ? t('common.editTitle', { name: editor.item.name }) : t('settings.routines.create')}
      saveDisabled={!canSave}
    >
      <TextField
        autoFocus
        fullWidth
        margin="dense"
        size="small"
        label={t('settings.routines.name')}
        value={r.name}
        onChange={(e) => setR({ ...r, name: e.target.value })}
      />
      <TextField
        fullWidth
        margin="dense"
        size="small"
        label={t('settings.routines.description')}
        value={r.description}
        onChange={(e) => setR({ ...r, description: e.target.value })}
      />
      <TextField
        fullWidth
        multiline
        minRows={6}
        margin="dense"
        label={t('settings.routines.instructions')}
        value={r.instructions}
        error={tooLong}
        helperText={t('settings.routines.instructionsCount', { count: length, max: ROUTINE_INSTRUCTIONS_MAX })}
        onChange={(e) => setR({ ...r, instructions: e.target.value })}
      />
      <TextField
        select
        fullWidth
        margin="dense"
        size="small"
        label={t('settings.routines.mode')}
        value={r.mode}
        onChange={(e) => setR({ ...r, mode: e.target.value })}
      >
        {ROUTINE_MODES.map((m) => (
          <MenuItem key={m} value={m}>
            {t(`settings.routines.modes.${m || 'keep'}`)}
          </MenuItem>
        ))}
      </TextField>
      <TextField
        fullWidth
        multiline
        minRows={3}
        margin="dense"
        label={t('settings.routines.blacklist')}
        helperText={t('settings.routines.blacklistHint')}
        value={blacklist}
        onChange={(e) => editor.setDraft({ routine: r, blacklist: e.target.value })}
      />
      <Stack direction="row" spacing={2}>
        <FormControlLabel control={<Switch checked={r.enabled} onChange={(e) => setR({ ...r, enabled: e.target.checked })} />} label={t('settings.routines.enabled')} />
        <FormControlLabel
          control={<Switch checked={r.defaultEnabled} onChange={(e) => setR({ ...r, defaultEnabled: e.target.checked })} />}
          label={t('settings.routines.defaultOn')}
        />
      </Stack>
    </EditorDialog>
  );
}
