import { useCallback } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useErrorNotice } from './notices';
import type { NoticeOptions } from '../errors/classify';

// Runs a page's action; a failure becomes a notice and the action's result is undefined. Where a
// retry can help, the notice offers it: the action runs again and, when it succeeds, every page
// reads its data again (the caller's own follow-up belonged to the first attempt).
export function useAction() {
  const report = useErrorNotice();
  const queryClient = useQueryClient();
  return useCallback(
    <T,>(fn: () => Promise<T>, options?: NoticeOptions): Promise<T | undefined> => {
      const attempt = async (): Promise<T | undefined> => {
        try {
          return await fn();
        } catch (err) {
          const retry = () =>
            void attempt().then((r) => {
              if (r !== undefined) void queryClient.invalidateQueries();
            });
          report(err, { ...options, retry });
          return undefined;
        }
      };
      return attempt();
    },
    [report, queryClient],
  );
}
