import { useI18n } from '../frame/appearance';
import { PageBody, PageHeader } from './common';
import { SessionTable } from './SessionTable';

export default function HistoryPage() {
  const { t } = useI18n();
  return (
    <PageBody testId="page-sessions">
      <PageHeader title={t('history.title')} />
      <SessionTable />
    </PageBody>
  );
}
