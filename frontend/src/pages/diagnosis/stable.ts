import { useCallback, useLayoutEffect, useRef } from 'react';

// A handler whose identity never changes but which always runs the latest closure, so that memoised
// children keep their props while the run's state changes.
export function useStable<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  useLayoutEffect(() => {
    ref.current = fn;
  });
  return useCallback((...args: A) => ref.current(...args), []);
}
