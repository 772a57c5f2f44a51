import { useState } from 'react';
import {
  Box,
  Button,
  Card,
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
import * as agent from '../../services/agent';
import { useI18n } from '../../frame/appearance';
import { useCustomisationsChanged, useSkills, useUserCommandList } from '../../hooks/settings';
import { useProjects } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { EditorDialog, ListSection, useEditorDialog, type Editing } from '../common';

const blank = (): agent.UserCommand => ({ name: '', description: '', prompt: '' });

export function SkillsSection() {
  const { t } = useI18n();
  const run = useAction();
  const projects = useProjects();
  const [root, setRoot] = useState('');
  const skills = useSkills(root);
  const commands = useUserCommandList();
  const changed = useCustomisationsChanged();
  const editor = useEditorDialog<agent.UserCommand, agent.UserCommand>({
    draft: (c) => c,
    ready: commandReady,
    save: async (draft, original) => {
      const c = { ...draft, name: commandName(draft.name) };
      // A name another command holds is refused, never written over; the client refuses it too.
      if (original.name !== c.name && (commands.data ?? []).some((x) => x.name === c.name)) {
        return { error: t('settings.commands.taken', { name: c.name }) };
      }
      await agent.storeUserCommand(original.name, c);
      void changed();
      return true;
    },
  });

  const toggle = async (s: agent.Skill, enabled: boolean) => {
    if (await run(async () => (await agent.setSkillEnabled(s.id, enabled), true))) void changed();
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
      <ListSection
        query={skills}
        staleEmpty
        toolbar={!root && <Typography color="text.secondary">{t('settings.skills.pickProject')}</Typography>}
        empty={root && t('settings.skills.empty')}
      >
        {(items) =>
          items.map((s) => (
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
          ))
        }
      </ListSection>
      <Box>
        <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 1 }}>
          <Typography variant="h6" component="h2" sx={{ flex: 1 }}>
            {t('settings.commands.title')}
          </Typography>
          <Button startIcon={<AddRounded />} onClick={() => editor.open(blank())}>
            {t('settings.commands.create')}
          </Button>
        </Stack>
        <ListSection
          query={commands}
          staleEmpty
          empty={t('settings.commands.empty')}
          onEdit={editor.open}
          remove={{
            text: (c) => t('settings.commands.deleteConfirm', { name: c.name }),
            label: t('settings.commands.delete'),
            tone: 'danger',
            onConfirm: (c) => void removeCommand(c),
          }}
        >
          {(items, act) =>
            items.map((c) => (
              <Card key={c.name} variant="outlined" sx={{ mb: 1 }}>
                <CardContent>
                  <Stack direction="row" spacing={1} sx={{ alignItems: 'center' }}>
                    <Typography variant="subtitle1" component="h3" sx={{ flex: 1, fontFamily: 'monospace' }}>
                      /{c.name.replace(/^\//, '')}
                    </Typography>
                    <Button size="small" onClick={() => act.edit(c)}>
                      {t('settings.commands.edit')}
                    </Button>
                    <Button size="small" color="error" onClick={() => act.remove(c)}>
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
            ))
          }
        </ListSection>
      </Box>
      {editor.editing && <CommandDialog editor={editor.editing} />}
    </Stack>
  );
}

// A command is named without its slash.
const commandName = (name: string) => name.trim().replace(/^\//, '');
const commandReady = (c: agent.UserCommand) => /^\/?\S+$/.test(c.name.trim()) && c.prompt.trim() !== '';

function CommandDialog({ editor }: { editor: Editing<agent.UserCommand, agent.UserCommand> }) {
  const { t } = useI18n();
  const c = editor.draft;
  const setC = editor.setDraft;
  return (
    <EditorDialog
      editor={editor}
      maxWidth="sm"
      titleId="command-dialog-title"
      title={editor.item.name ? t('common.editTitle', { name: `/${editor.item.name}` }) : t('settings.commands.create')}
      saveDisabled={!commandReady(c) || editor.saving}
    >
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
    </EditorDialog>
  );
}
