import { useCallback } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { dismissAnnouncement, visibleAnnouncements, type Announcement } from '../services/account';
import { keys } from './queryClient';

// The announcements home shows; closing one dismisses it for good.
export function useAnnouncements(): { items: Announcement[]; dismiss(id: string): void } {
  const queryClient = useQueryClient();
  const query = useQuery({ queryKey: keys.announcements, queryFn: visibleAnnouncements });
  const dismiss = useCallback(
    (id: string) => {
      queryClient.setQueryData<Announcement[]>(keys.announcements, (list) => list?.filter((a) => a.id !== id));
      void dismissAnnouncement(id).catch(() => {});
    },
    [queryClient],
  );
  return { items: query.data ?? [], dismiss };
}
