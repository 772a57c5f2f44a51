import { emit, on, type EventHandler } from '../runtime';

export interface ChildParams {
  messagingId: string;
  displayId: string;
  type: string;
  title: string;
  message: string;
}

export function readChildParams(search: string): ChildParams {
  const q = new URLSearchParams(search);
  const id = q.get('id') ?? '';
  return {
    messagingId: id || 'main',
    displayId: id,
    type: q.get('type') ?? '',
    title: q.get('title') ?? '',
    message: q.get('message') ?? '',
  };
}

export type MessageIcon = 'error' | 'warning' | 'info';

export function messageIcon(title: string): MessageIcon {
  const t = title.toLowerCase();
  if (t.includes('error')) return 'error';
  if (t.includes('warn')) return 'warning';
  return 'info';
}

export function sendResult(windowId: string, action: string, payload: unknown = null): void {
  emit(`child:result:${windowId}`, { windowId, action, payload });
}

export function onChildMessages(windowId: string, fn: EventHandler): () => void {
  const offs = [on(`child:send:${windowId}`, fn), on('child:broadcast', fn)];
  return () => offs.forEach((off) => off());
}
