import { useState } from 'react';
import { Box, Button, Card, CardActionArea, CardActions, CardContent, Chip, Stack, Typography } from '@mui/material';
import AddRounded from '@mui/icons-material/AddRounded';
import * as projects from '../services/projects';
import { FILE_MANAGER_AVAILABLE, openInExplorer } from '../services/subprocess';
import { OpenDirectoryDialog } from '../runtime';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { normalizeProjectPath } from '../frame/sidebarModel';
import { useProjectActivity, useProjects, useProjectsChanged } from '../hooks/projects';
import { useAction } from '../frame/action';
import { Ago, ConfirmDialog, PageBody, PageHeader, TextDialog, LoadFailure } from './common';
import { projectName, projectStatusKey } from './pageModel';

type Pending = { kind: 'rename' | 'remove'; project: projects.Project } | null;

export default function WorkspacesPage() {
  const { t } = useI18n();
  const run = useAction();
  const list = useProjects();
  const changed = useProjectsChanged();
  const [pending, setPending] = useState<Pending>(null);

  const add = async () => {
    const picked = await run(() => OpenDirectoryDialog({ title: t('workspaces.add'), canCreateDirectories: true }));
    const folder = normalizeProjectPath(picked ?? '');
    if (!folder) return;  // cancelled
    if ((await run(() => projects.addProject(projectName(folder), folder), { project: true })) !== undefined) void changed();
  };
  // Only the name changes; the other fields come from a fresh read so nothing else is overwritten.
  const rename = async (p: projects.Project, name: string) => {
    const ok = await run(async () => {
      const fresh = await projects.getProject(p.id);
      await projects.updateProject({ ...fresh, name: name.trim() });
      return true;
    });
    if (ok) void changed();
  };
  const remove = async (p: projects.Project) => {
    if (await run(async () => (await projects.removeProject(p.id), true))) void changed();
  };

  return (
    <PageBody testId="page-workspaces">
      <PageHeader
        title={t('workspaces.title')}
        actions={
          <Button variant="contained" startIcon={<AddRounded />} onClick={() => void add()}>
            {t('workspaces.add')}
          </Button>
        }
      />
      <LoadFailure query={list} />
      {list.data?.length === 0 && <Typography color="text.secondary">{t('workspaces.empty')}</Typography>}
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(300px, 1fr))' }}>
        {(list.data ?? []).map((p) => (
          <ProjectCard
            key={p.id}
            project={p}
            onRename={() => setPending({ kind: 'rename', project: p })}
            onRemove={() => setPending({ kind: 'remove', project: p })}
            onOpenFolder={FILE_MANAGER_AVAILABLE ? () => void run(() => openInExplorer(p.path, p.path)) : undefined}
          />
        ))}
      </Box>
      {pending?.kind === 'rename' && (
        <TextDialog
          title={t('workspaces.rename')}
          label={t('workspaces.name')}
          initial={pending.project.name}
          check={(v) => (v.trim() === '' ? t('errors.project.nameRequired') : null)}
          onSave={(v) => void rename(pending.project, v)}
          onClose={() => setPending(null)}
        />
      )}
      <ConfirmDialog
        open={pending?.kind === 'remove'}
        text={pending?.kind === 'remove' ? `${t('workspaces.removeConfirm', { name: pending.project.name })}\n${t('workspaces.filesStay')}` : ''}
        confirmLabel={t('workspaces.remove')}
        onConfirm={() => pending?.kind === 'remove' && void remove(pending.project)}
        onClose={() => setPending(null)}
      />
    </PageBody>
  );
}

function ProjectCard(props: { project: projects.Project; onRename(): void; onRemove(): void; onOpenFolder?: () => void }) {
  const { t } = useI18n();
  const { navigate } = useRouter();
  const p = props.project;
  const activity = useProjectActivity(p.path);
  const status = projectStatusKey(p.status);
  return (
    <Card variant="outlined" data-testid={`project-${p.id}`}>
      <CardActionArea onClick={() => navigate('workspace-detail', { workspaceId: p.id })}>
        <CardContent>
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 0.5 }}>
            <Typography variant="h6" component="h2" noWrap sx={{ flex: 1 }}>
              {p.name}
            </Typography>
            <Chip size="small" variant="outlined" label={t(`workspaces.status.${status}`)} color={status === 'active' ? 'success' : 'default'} />
          </Stack>
          <Typography variant="body2" color="text.secondary" sx={{ overflowWrap: 'anywhere' }}>
            {p.path}
          </Typography>
          <Typography variant="body2" sx={{ mt: 1 }}>
            {activity.isSuccess ? (
              <>
                {t('workspaces.sessions', { count: activity.data.sessions })} · <Ago time={activity.data.lastDiagnosedAt} />
              </>
            ) : (
              '-'
            )}
          </Typography>
        </CardContent>
      </CardActionArea>
      <CardActions>
        <Button size="small" onClick={props.onRename}>
          {t('workspaces.rename')}
        </Button>
        {props.onOpenFolder && (
          <Button size="small" onClick={props.onOpenFolder}>
            {t('workspaces.openFolder')}
          </Button>
        )}
        <Button size="small" color="error" onClick={props.onRemove}>
          {t('workspaces.remove')}
        </Button>
      </CardActions>
    </Card>
  );
}
