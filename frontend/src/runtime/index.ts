import { hasWebkitBridge, webkitBackend } from './webkit';
import { loopbackBackend } from './loopback';
import type { Backend, DialogOptions, EventHandler, RuntimeArgs, RuntimeOp } from './types';

export type { DialogKind, DialogOptions, EventHandler, FileFilter } from './types';
export { RECONNECTED_EVENT, setPickerHost, type PickerHost } from './loopback';

const listeners = new Map<string, Set<EventHandler>>();

function deliver(name: string, data: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const fn of [...set]) {
    try {
      fn(data);
    } catch (e) {
      console.error(`event handler for ${name} failed`, e);
    }
  }
}

let backend: Backend | null = null;
function current(): Backend {
  if (!backend) backend = hasWebkitBridge() ? webkitBackend(deliver) : loopbackBackend(deliver);
  return backend;
}

// For tests: replace the transport.
export function setBackend(b: Backend | null): void {
  backend = b;
}

export function callById(id: number, ...args: unknown[]): Promise<unknown> {
  try {
    return current().callById(id, args);
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(String(e)));
  }
}

export function callByName(name: string, ...args: unknown[]): Promise<unknown> {
  try {
    return current().callByName(name, args);
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(String(e)));
  }
}

export function on(name: string, fn: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  current().subscribe(name);
  return () => off(name, fn);
}

export function off(name: string, fn: EventHandler): void {
  listeners.get(name)?.delete(fn);
}

export function once(name: string, fn: EventHandler): () => void {
  const wrapped: EventHandler = (data) => {
    off(name, wrapped);
    fn(data);
  };
  return on(name, wrapped);
}

export function emit(name: string, data?: unknown): void {
  current().emit(name, data ?? null);
}

function windowOp(op: string, ...args: unknown[]): void {
  try {
    current().window(op, args);
  } catch (e) {
    console.error(`window operation ${op} failed`, e);
  }
}

export const WindowMinimise = () => windowOp('minimise');
export const WindowMaximise = () => windowOp('maximise');
export const WindowToggleMaximise = () => windowOp('toggleMaximise');
export const WindowClose = () => windowOp('close');
export const WindowHide = () => windowOp('hide');
export const WindowShow = () => windowOp('show');
export const WindowStartDrag = () => windowOp('startDrag');
export const WindowSetTitle = (title: string) => windowOp('setTitle', title);
export const Quit = () => windowOp('quit');

// In a browser tab (browser mode) there is no native window: no dialogs of the system, no window
// buttons.
export function isBrowserMode(): boolean {
  return !hasWebkitBridge();
}

function runtime(op: RuntimeOp, args: RuntimeArgs = {}): Promise<unknown> {
  try {
    return current().runtime(op, args);
  } catch (e) {
    return Promise.reject(e instanceof Error ? e : new Error(String(e)));
  }
}

const asText = (v: unknown) => (typeof v === 'string' ? v : '');

// The dialogs answer "" (or no paths) when the user cancels.
export const OpenFileDialog = async (options: DialogOptions = {}) => asText(await runtime('openFile', options));
export const OpenMultipleFilesDialog = async (options: DialogOptions = {}) => {
  const v = await runtime('openFiles', options);
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string') : [];
};
export const OpenDirectoryDialog = async (options: DialogOptions = {}) => asText(await runtime('openDirectory', options));
export const SaveFileDialog = async (options: DialogOptions = {}) => asText(await runtime('saveFile', options));
export const ClipboardGetText = async () => asText(await runtime('clipboardGetText'));
export const ClipboardSetText = async (text: string) => (await runtime('clipboardSetText', { text })) === true;
export const BrowserOpenURL = (url: string): Promise<void> => runtime('openURL', { url }).then(() => undefined);
