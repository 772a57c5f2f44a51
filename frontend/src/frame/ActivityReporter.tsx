import { useEffect } from 'react';
import { notifyUserActivity } from '../services/updater';

const MIN_INTERVAL_MS = 15_000;
const EVENTS = ['pointerdown', 'pointermove', 'wheel', 'keydown', 'touchstart'];

// Tells the update coordinator the user is here, so it never restarts under their hands.
export function ActivityReporter() {
  useEffect(() => {
    let last = -Infinity;
    const report = () => {
      const now = performance.now();
      if (now - last < MIN_INTERVAL_MS) return;
      last = now;
      notifyUserActivity().catch(() => {});
    };
    for (const e of EVENTS) window.addEventListener(e, report, { passive: true, capture: true });
    return () => {
      for (const e of EVENTS) window.removeEventListener(e, report, { capture: true });
    };
  }, []);
  return null;
}
