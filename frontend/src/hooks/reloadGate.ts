// While a run that was just started waits for its first words, the lists beside the view load
// again only after them: each answer draws the sidebar when it comes, and that drawing would hold
// the first words back. A hold ends when its owner releases it (the words drawn, the start
// failed, the view closed) or after `HOLD_MS` at most.
export const HOLD_MS = 1000;

let holds = 0;
const waiting = new Map<string, () => void>();

// Holds reloads until the returned function is called (once counts) or the time is up.
export function holdReloads(ms = HOLD_MS): () => void {
  holds++;
  let done = false;
  const release = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (--holds > 0) return;
    const due = [...waiting.values()];
    waiting.clear();
    for (const fn of due) fn();
  };
  const timer = setTimeout(release, ms);
  return release;
}

// Runs `reload` now, or once no hold is left; while held, a later reload of the same key takes
// the place of the earlier one.
export function reloadWhenQuiet(key: string, reload: () => void): void {
  if (holds === 0) return reload();
  waiting.set(key, reload);
}
