import { useCallback, useEffect, useRef } from 'react';
import { useErrorNotice } from '../frame/notices';
import type { NoticeOptions } from '../errors/classify';

// Runs a page's action; a failure becomes a notice and the action's result is undefined.
export function useAction() {
  const report = useErrorNotice();
  return useCallback(
    async <T,>(fn: () => Promise<T>, options?: NoticeOptions): Promise<T | undefined> => {
      try {
        return await fn();
      } catch (err) {
        report(err, options);
        return undefined;
      }
    },
    [report],
  );
}

// A load that fails is reported once per failure; the page keeps what it showed.
export function useLoadNotice(query: { error: unknown; errorUpdatedAt: number }): void {
  const report = useErrorNotice();
  const seen = useRef(0);
  useEffect(() => {
    if (!query.error || query.errorUpdatedAt === seen.current) return;
    seen.current = query.errorUpdatedAt;
    report(query.error);
  }, [query.error, query.errorUpdatedAt, report]);
}
