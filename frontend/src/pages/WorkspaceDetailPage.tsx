import { useState } from 'react';
import { Alert, Box, Button, Tab, Tabs, Typography } from '@mui/material';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { newToken } from '../frame/sidebarModel';
import type { PageProps } from '../frame/routes';
import { useWorkspaceConfig } from '../hooks/projects';
import { PageBody, PageHeader, LoadFailure } from './common';
import { SessionTable } from './SessionTable';
import { Overview } from './workspace/Overview';
import { Files } from './workspace/Files';
import { Permissions } from './workspace/Permissions';
import { Settings } from './workspace/Settings';

const TABS = ['overview', 'diagnosis', 'sessions', 'files', 'permissions', 'settings'] as const;
type TabId = (typeof TABS)[number];

export default function WorkspaceDetailPage({ params }: PageProps) {
  const { t } = useI18n();
  const { navigate } = useRouter();
  const id = params.workspaceId ?? '';
  const config = useWorkspaceConfig(id);
  const [tab, setTab] = useState<TabId>('overview');
  const project = config.data?.project;

  if (!id) {
    return (
      <PageBody testId="page-workspace-detail">
        <PageHeader title={t('routes.workspace-detail')} />
        <Alert severity="warning">{t('workspace.missingId')}</Alert>
      </PageBody>
    );
  }
  const startDiagnosis = () => navigate('diagnosis', { projectId: id, newSessionToken: newToken() });

  return (
    <PageBody testId="page-workspace-detail">
      <PageHeader
        title={project?.name || t('routes.workspace-detail')}
        actions={<Button onClick={() => navigate('workspaces')}>{t('workspace.back')}</Button>}
      />
      <LoadFailure query={config} />
      {project && (
        <Typography color="text.secondary" sx={{ mb: 2, overflowWrap: 'anywhere' }}>
          {project.path}
        </Typography>
      )}
      <Tabs value={tab} onChange={(_e, v: TabId) => setTab(v)} variant="scrollable" sx={{ mb: 2 }}>
        {TABS.map((x) => (
          <Tab key={x} value={x} label={t(`workspace.tabs.${x}`)} id={`ws-tab-${x}`} aria-controls={`ws-panel-${x}`} />
        ))}
      </Tabs>
      {/* There while the project loads too: the selected tab names it. */}
      <Box role="tabpanel" id={`ws-panel-${tab}`} aria-labelledby={`ws-tab-${tab}`}>
        {config.data && (
          <>
            {tab === 'overview' && <Overview config={config.data} onStart={startDiagnosis} />}
            {tab === 'diagnosis' && (
              <Button variant="contained" onClick={startDiagnosis}>
                {t('workspace.startDiagnosis')}
              </Button>
            )}
            {tab === 'sessions' && <SessionTable projectRoot={config.data.project.path} />}
            {tab === 'files' && <Files project={config.data.project} />}
            {tab === 'permissions' && <Permissions config={config.data} />}
            {tab === 'settings' && <Settings key={config.data.project.id} project={config.data.project} />}
          </>
        )}
      </Box>
    </PageBody>
  );
}
