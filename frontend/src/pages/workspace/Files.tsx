import { Button, Table, TableBody, TableCell, TableHead, TableRow, Typography } from '@mui/material';
import type * as projects from '../../services/projects';
import { FILE_MANAGER_AVAILABLE, openInExplorer } from '../../services/subprocess';
import { useI18n } from '../../frame/appearance';
import { useToolExecutions } from '../../hooks/projects';
import { useAction } from '../../frame/action';
import { LoadFailure, dateTime } from '../common';
import { locationOf, toolOperation } from '../pageModel';

export function Files({ project }: { project: projects.Project }) {
  const { t, locale } = useI18n();
  const run = useAction();
  const executions = useToolExecutions(project.id, true);
  const rows = executions.data ?? [];
  if (executions.isError) return <LoadFailure query={executions} />;
  if (!executions.isSuccess) return null;
  if (rows.length === 0) return <Typography color="text.secondary">{t('workspace.files.empty')}</Typography>;
  return (
    <Table size="small" data-testid="tool-executions">
      <TableHead>
        <TableRow>
          <TableCell>{t('workspace.files.time')}</TableCell>
          <TableCell>{t('workspace.files.path')}</TableCell>
          <TableCell>{t('workspace.files.tool')}</TableCell>
          <TableCell>{t('workspace.files.operation')}</TableCell>
          <TableCell>{t('workspace.files.duration')}</TableCell>
          <TableCell>{t('workspace.files.status')}</TableCell>
          <TableCell>{t('workspace.files.truncated')}</TableCell>
          {FILE_MANAGER_AVAILABLE && <TableCell />}
        </TableRow>
      </TableHead>
      <TableBody>
        {rows.map((x) => (
          <TableRow key={x.id}>
            <TableCell>{dateTime(x.createdAt, locale)}</TableCell>
            <TableCell sx={{ overflowWrap: 'anywhere' }}>{x.targetPath || '-'}</TableCell>
            <TableCell>{x.toolName}</TableCell>
            <TableCell>{t(`workspace.files.operations.${toolOperation(x.toolName)}`)}</TableCell>
            <TableCell>{x.durationMs} ms</TableCell>
            <TableCell>{x.resultSuccess ? t('workspace.files.ok') : t('workspace.files.failed')}</TableCell>
            <TableCell>{x.truncated ? t('common.yes') : t('common.no')}</TableCell>
            {FILE_MANAGER_AVAILABLE && (
              <TableCell>
                <Button size="small" onClick={() => void run(() => openInExplorer(locationOf(x.targetPath, project.path), project.path))}>
                  {t('workspace.files.openLocation')}
                </Button>
              </TableCell>
            )}
          </TableRow>
        ))}
      </TableBody>
    </Table>
  );
}
