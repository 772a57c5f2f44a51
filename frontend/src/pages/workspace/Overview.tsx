import type { ReactNode } from 'react';
import { Box, Button, Card, CardContent, List, ListItem, ListItemText, Typography } from '@mui/material';
import type * as projects from '../../services/projects';
import { useI18n } from '../../frame/appearance';
import { useProjectActivity, useTimeline } from '../../hooks/projects';
import { Ago, LoadFailure, dateTime } from '../common';
import { Section } from './Section';

export function Overview({ config, onStart }: { config: projects.WorkspaceConfig; onStart(): void }) {
  const { t, locale } = useI18n();
  const activity = useProjectActivity(config.project.path);
  const timeline = useTimeline(config.project.id);
  const stat = (label: string, value: ReactNode) => (
    <Card variant="outlined">
      <CardContent>
        <Typography variant="body2" color="text.secondary">
          {label}
        </Typography>
        <Typography variant="h6" component="p">
          {value}
        </Typography>
      </CardContent>
    </Card>
  );
  const rules = config.authRules.length + config.commandRules.length + config.sensitiveRules.length;
  return (
    <>
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(200px, 1fr))', mb: 3 }}>
        {stat(t('workspace.sessionCount'), activity.isSuccess ? activity.data.sessions : '-')}
        {stat(t('workspace.lastDiagnosis'), activity.isSuccess ? <Ago time={activity.data.lastDiagnosedAt} /> : '-')}
        {stat(t('workspace.ruleCount'), rules)}
      </Box>
      <LoadFailure query={activity} />
      <Section title={t('workspace.recentActivity')}>
        <LoadFailure query={timeline} />
        {(timeline.data ?? []).length === 0 ? (
          timeline.isSuccess && <Typography color="text.secondary">{t('workspace.noActivity')}</Typography>
        ) : (
          <List dense disablePadding>
            {(timeline.data ?? []).map((e) => (
              <ListItem key={e.id} disableGutters>
                <ListItemText primary={e.title} secondary={`${dateTime(e.timestamp, locale)} · ${e.description || e.status}`} />
              </ListItem>
            ))}
          </List>
        )}
      </Section>
      <Section title={t('home.quickDiagnosis')}>
        <Button variant="contained" onClick={onStart}>
          {t('workspace.startDiagnosis')}
        </Button>
      </Section>
    </>
  );
}
