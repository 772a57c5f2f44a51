export type NoticeLevel = 'success' | 'info' | 'warning' | 'error';

export interface NoticeExtras {
  // Runs the failed step again; offered only where trying again can help.
  retry?: () => void;
  // Technical words for troubleshooting, shown on request.
  details?: string;
}

export interface Notice extends NoticeExtras {
  id: number;
  level: NoticeLevel;
  text: string;
}

// One at a time in arrival order; a notice equal to the last one waiting is dropped.
export function enqueue(queue: Notice[], next: Notice): Notice[] {
  const last = queue[queue.length - 1];
  if (last && last.level === next.level && last.text === next.text) return queue;
  return [...queue, next];
}

// Errors stay until closed; the others close after the preferred duration.
export function autoHideMs(level: NoticeLevel, notifyDuration: number): number | null {
  if (level === 'error') return null;
  return Number.isFinite(notifyDuration) && notifyDuration > 0 ? notifyDuration : 3000;
}
