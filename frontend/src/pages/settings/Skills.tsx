import { useState } from 'react';
import {
  Box,
  Button,
  Card,
  CardContent,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  FormControlLabel,
  MenuItem,
  Stack,
  Switch,
  TextField,
  Typography,
} from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useCustomisationsChanged, useSkills, useUserCommandList } from '../../hooks/settings';
import { useProjects } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { ConfirmDialog, LoadFailure } from '../common';

export function SkillsSection() {
  const { t } = useI18n();
  const run = useAction();
  const projects = useProjects();
  const [root, setRoot] = useState('');
  const skills = useSkills(root);
  const commands = useUserCommandList();
  const changed = useCustomisationsChanged();
  const [editing, setEditing] = useState<{ original: string; value: agent.UserCommand } | null>(null);
  const [removing, setRemoving] = useState<agent.UserCommand | null>(null);

  const toggle = async (s: agent.Skill, enabled: boolean) => {
    if (await run(async () => (await agent.setSkillEnabled(s.id, enabled), true))) void changed();
  };
  const saveCommand = async (original: string, c: agent.UserCommand) => {
    const ok = await run(async () => {
      await agent.saveUserCommand(c);
      if (original && original !== c.name.trim()) await agent.deleteUserCommand(original);
      return true;
    });
    if (ok) void changed();
  };
  const removeCommand = async (c: agent.UserCommand) => {
    if (await run(async () => (await agent.deleteUserCommand(c.name), true))) void changed();
  };

  return (
    <Stack spacing={3}>
      <TextField select size="small" label={t('settings.skills.project')} value={root} onChange={(e) => setRoot(e.target.value)} sx={{ maxWidth: 360 }}>
        {(projects.data ?? []).map((p) => (
          <MenuItem key={p.id} value={p.path}>
            {p.name}
          </MenuItem>
        ))}
      </TextField>
      <LoadFailure query={skills} />
      {!root && <Typography color="text.secondary">{t('settings.skills.pickProject')}</Typography>}
      {root && skills.data?.length === 0 && <Typography color="text.secondary">{t('settings.skills.empty')}</Typography>}
      {(skills.data ?? []).map((s) => (
        <Card key={s.id} variant="outlined" data-testid={`skill-${s.id}`}>
          <CardContent>
            <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
              <Typography variant="subtitle1" component="h2" sx={{ flex: 1 }}>
                {s.name}
              </Typography>
              <FormControlLabel
                control={<Switch checked={s.enabled} onChange={(e) => void toggle(s, e.target.checked)} />}
                label={t('settings.skills.enabled')}
              />
            </Stack>
            {s.description && (
              <Typography variant="body2" color="text.secondary">
                {s.description}
              </Typography>
            )}
            <Stack direction="row" spacing={0.5} sx={{ mt: 1, flexWrap: 'wrap' }}>
              {s.commands.map((c) => (
                <Chip key={c} size="small" label={c.startsWith('/') ? c : `/${c}`} />
              ))}
            </Stack>
          </CardContent>
        </Card>
      ))}
      <Box>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 1 }}>
          <Typography variant="h6" component="h2" sx={{ flex: 1 }}>
            {t('settings.commands.title')}
          </Typography>
          <Button startIcon={<AddRounded />} onClick={() => setEditing({ original: '', value: { name: '', description: '', prompt: '' } })}>
            {t('settings.commands.create')}
          </Button>
        </Stack>
        <LoadFailure query={commands} />
        {commands.data?.length === 0 && <Typography color="text.secondary">{t('settings.commands.empty')}</Typography>}
        {(commands.data ?? []).map((c) => (
          <Card key={c.name} variant="outlined" sx={{ mb: 1 }}>
            <CardContent>
              <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                <Typography variant="subtitle1" component="h3" sx={{ flex: 1, fontFamily: 'monospace' }}>
                  /{c.name.replace(/^\//, '')}
                </Typography>
                <Button size="small" onClick={() => setEditing({ original: c.name, value: c })}>
                  {t('settings.commands.edit')}
                </Button>
                <Button size="small" color="error" onClick={() => setRemoving(c)}>
                  {t('settings.commands.delete')}
                </Button>
              </Stack>
              {c.description && (
                <Typography variant="body2" color="text.secondary">
                  {c.description}
                </Typography>
              )}
            </CardContent>
          </Card>
        ))}
      </Box>
      {editing && (
        <CommandDialog
          initial={editing.value}
          onClose={() => setEditing(null)}
          onSave={(c) => {
            const original = editing.original;
            setEditing(null);
            void saveCommand(original, c);
          }}
        />
      )}
      <ConfirmDialog
        open={!!removing}
        text={t('settings.commands.deleteConfirm', { name: removing?.name ?? '' })}
        confirmLabel={t('settings.commands.delete')}
        tone="danger"
        onConfirm={() => removing && void removeCommand(removing)}
        onClose={() => setRemoving(null)}
      />
    </Stack>
  );
}

function CommandDialog(props: { initial: agent.UserCommand; onClose(): void; onSave(c: agent.UserCommand): void }) {
  const { t } = useI18n();
  const [c, setC] = useState(props.initial);
  const valid = /^\/?\S+$/.test(c.name.trim()) && c.prompt.trim() !== '';
  return (
    <Dialog open onClose={props.onClose} fullWidth maxWidth="sm" aria-labelledby="command-dialog-title">
      <DialogTitle id="command-dialog-title">{t('settings.commands.dialog')}</DialogTitle>
      <DialogContent>
        <TextField
          autoFocus
          fullWidth
          margin="dense"
          label={t('settings.commands.name')}
          value={c.name}
          onChange={(e) => setC({ ...c, name: e.target.value })}
          helperText={t('settings.commands.nameHint')}
        />
        <TextField fullWidth margin="dense" label={t('settings.commands.description')} value={c.description} onChange={(e) => setC({ ...c, description: e.target.value })} />
        <TextField fullWidth multiline minRows={4} margin="dense" label={t('settings.commands.prompt')} value={c.prompt} onChange={(e) => setC({ ...c, prompt: e.target.value })} />
      </DialogContent>
      <DialogActions>
        <Button onClick={props.onClose}>{t('common.cancel')}</Button>
        <Button variant="contained" disabled={!valid} onClick={() => props.onSave({ ...c, name: c.name.trim().replace(/^\//, '') })}>
          {t('common.save')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
