import { useCallback, useRef } from 'react';
import { useQuery } from '@tanstack/react-query';
import { listDiagnosisTemplates } from '../services/templates';
import { keys } from './queryClient';

// The diagnosis templates; a reload asked for by the user goes past the service's cache.
export function useTemplates() {
  const bypass = useRef(false);
  const query = useQuery({
    queryKey: keys.templates,
    queryFn: () => {
      const reload = bypass.current;
      bypass.current = false;
      return listDiagnosisTemplates({ reload });
    },
  });
  const { refetch } = query;
  const reload = useCallback(async () => {
    bypass.current = true;
    await refetch();
  }, [refetch]);
  return { query, reload };
}
