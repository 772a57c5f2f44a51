import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, TextField } from '@mui/material';
import { addProject, listProjects } from '../services/projects';
import { OpenDirectoryDialog } from '../runtime';
import { useI18n } from './appearance';
import { useErrorNotice } from './notices';
import { useRouter } from './router';
import {
  TITLE_MAX_CODE_POINTS,
  findProjectByPath,
  newProjectName,
  newToken,
  normalizeProjectPath,
  titleError,
  titleLength,
} from './sidebarModel';

// Picks the project folder with the folder dialog first (a registered project of the same path is
// reused, else one is added), then asks for the title.
export function NewSessionDialog({ onClose }: { onClose(): void }) {
  const { t } = useI18n();
  const reportError = useErrorNotice();
  const { navigate } = useRouter();
  const [projectId, setProjectId] = useState('');
  const [title, setTitle] = useState('');
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const folder = normalizeProjectPath(
          await OpenDirectoryDialog({ title: t('newSession.pickDirectory'), canCreateDirectories: true }),
        );
        if (!folder) return onClose();
        const projects = await listProjects();
        const found = findProjectByPath(projects, folder);
        const project = found ?? (await addProject(newProjectName(projects, folder), folder));
        setProjectId(project.id);
      } catch (err) {
        reportError(err, { project: true });
        onClose();
      }
    })();
    // Once per dialog: the folder is asked for when it opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const error = titleError(title);
  // Enter submits the form: the key is used up here and never reaches the "New session" button
  // that gets the focus back when the dialog closes.
  const confirm = (e: FormEvent) => {
    e.preventDefault();
    if (error) return;
    onClose();
    navigate('diagnosis', { projectId, newSessionToken: newToken(), sessionTitle: title.trim() });
  };

  if (!projectId) return null;
  return (
    <Dialog open onClose={onClose} fullWidth maxWidth="xs">
      {/* The dialog's surface keeps its role; the form is inside it. */}
      <Box component="form" onSubmit={confirm} sx={{ display: 'contents' }}>
        <DialogTitle>{t('newSession.title')}</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            fullWidth
            size="small"
            margin="dense"
            label={t('newSession.titleLabel')}
            value={title}
            onChange={(e) => setTitle(e.target.value)}
            error={error === 'tooLong'}
            helperText={
              error === 'tooLong'
                ? t('newSession.titleTooLong', { max: TITLE_MAX_CODE_POINTS })
                : t('newSession.counter', { count: titleLength(title), max: TITLE_MAX_CODE_POINTS })
            }
            slotProps={{ htmlInput: { 'data-testid': 'session-title' } }}
          />
        </DialogContent>
        <DialogActions>
          <Button onClick={onClose}>{t('newSession.cancel')}</Button>
          <Button type="submit" variant="contained" disabled={!!error}>
            {t('newSession.confirm')}
          </Button>
        </DialogActions>
      </Box>
    </Dialog>
  );
}
