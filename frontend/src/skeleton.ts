const FADE_MS = 160;
const REMOVE_AT_LATEST_MS = 800;

// The static skeleton of index.html fades out two frames after the app has mounted.
export function dismissSkeleton(id = 'boot-skeleton'): void {
  const el = document.getElementById(id);
  if (!el) return;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      el.classList.add('fade-out');
      const remove = () => el.remove();
      el.addEventListener('transitionend', remove, { once: true });
      setTimeout(remove, Math.max(REMOVE_AT_LATEST_MS, FADE_MS));
    }),
  );
}
