import { AuthProvider } from './auth';
import { AppearanceProvider, useI18n } from './appearance';
import { PreferencesProvider } from './preferences';
import { NoticeProvider } from './notices';
import { RouterProvider } from './router';
import { LiveSessionsProvider } from './liveSessions';
import { StorageRecoveryNotice } from './StorageRecoveryNotice';
import { ClientUpdatedNotice } from './ClientUpdatedNotice';
import { ActivityReporter } from './ActivityReporter';
import { ErrorBoundary } from './ErrorBoundary';
import { FilePickerHost } from './FilePicker';
import { Shell } from './Shell';
import { useEffect, useState } from 'react';
import { QueryClientProvider } from '@tanstack/react-query';
import { createQueryClient } from '../hooks/queryClient';
import { dismissSkeleton } from '../skeleton';

function Guarded() {
  const { t } = useI18n();
  return (
    <ErrorBoundary t={t}>
      <RouterProvider>
        <LiveSessionsProvider>
          <Shell />
        </LiveSessionsProvider>
      </RouterProvider>
    </ErrorBoundary>
  );
}

export function App() {
  useEffect(() => dismissSkeleton(), []);
  const [queryClient] = useState(createQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
      <AuthProvider>
        <AppearanceProvider>
          <PreferencesProvider>
            <NoticeProvider>
              <StorageRecoveryNotice />
              <ClientUpdatedNotice />
              <ActivityReporter />
              <FilePickerHost />
              <Guarded />
            </NoticeProvider>
          </PreferencesProvider>
        </AppearanceProvider>
      </AuthProvider>
    </QueryClientProvider>
  );
}
