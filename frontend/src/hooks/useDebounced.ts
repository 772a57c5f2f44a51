import { useEffect, useState } from 'react';

// Search boxes act on what was typed once typing pauses.
export const SEARCH_DELAY_MS = 250;

export function useDebounced<T>(value: T, ms = SEARCH_DELAY_MS): T {
  const [v, setV] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setV(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return v;
}
