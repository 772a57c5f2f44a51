import type { Backend, DialogKind, DialogOptions, RuntimeArgs, RuntimeOp } from './types';

// Shows the page-drawn file picker and resolves with what was chosen ("" or [] when cancelled).
export type PickerHost = (kind: DialogKind, options: DialogOptions) => Promise<string | string[]>;

let pickerHost: PickerHost | null = null;

// The frame registers the picker it draws; a browser has no native dialog to show.
export function setPickerHost(host: PickerHost | null): void {
  pickerHost = host;
}

export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

async function browserRuntime(op: RuntimeOp, args: RuntimeArgs): Promise<unknown> {
  switch (op) {
    case 'openFile':
    case 'openFiles':
    case 'openDirectory':
    case 'saveFile':
      if (!pickerHost) throw new Error('runtime: no file picker in this page');
      return pickerHost(op, args);
    case 'clipboardGetText':
      if (!navigator.clipboard) throw new Error('runtime: the clipboard is not available');
      return navigator.clipboard.readText();
    case 'clipboardSetText':
      if (!navigator.clipboard) throw new Error('runtime: the clipboard is not available');
      await navigator.clipboard.writeText(args.text ?? '');
      return true;
    case 'openURL':
      // The same rule as the window's opener: absolute http and https only.
      if (!isWebAddress(args.url ?? '')) throw new Error(`runtime: refused to open ${args.url ?? ''}`);
      window.open(args.url, '_blank', 'noopener,noreferrer');
      return null;
  }
}

const TOKEN_KEY = 'fenwyr.bridgeToken';

// Told on the page itself (never by the client) when the event stream is back after it was lost:
// the client restarted, for an update perhaps, at the same address.
export const RECONNECTED_EVENT = 'runtime:reconnected';

// The token arrives in the fragment of the printed address; sessionStorage keeps it for reloads
// and for the other documents opened in the same tab.
export function bridgeToken(): string {
  const m = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(globalThis.location?.hash ?? '');
  if (m) {
    try {
      sessionStorage.setItem(TOKEN_KEY, m[1]);
    } catch {
      /* storage may be disabled */
    }
    return m[1];
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}

async function post(path: string, token: string, body: unknown): Promise<Response> {
  return fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Fenwyr-Token': token },
    body: JSON.stringify(body),
    cache: 'no-store',
    credentials: 'omit',
  });
}

export function loopbackBackend(deliver: (name: string, data: unknown) => void): Backend {
  const token = bridgeToken();
  let source: EventSource | null = null;
  const subscribed = new Set<string>();

  const events = (): EventSource | null => {
    if (source || typeof EventSource === 'undefined') return source;
    source = new EventSource(`/_bridge/events?token=${encodeURIComponent(token)}`);
    // The stream comes back by itself after the client restarts; the page is told when it does.
    let lost = false;
    source.addEventListener('error', () => {
      lost = true;
    });
    source.addEventListener('open', () => {
      if (!lost) return;
      lost = false;
      deliver(RECONNECTED_EVENT, null);
    });
    return source;
  };

  const call = async (body: object): Promise<unknown> => {
    const res = await post('/_bridge/call', token, body);
    if (!res.ok) throw new Error(`bridge: call refused with HTTP ${res.status}`);
    const reply = (await res.json()) as { result?: unknown; error?: unknown };
    if (typeof reply.error === 'string') throw new Error(reply.error);
    return reply.result === undefined ? null : reply.result;
  };

  const fireAndForget = (path: string, body: object) => {
    post(path, token, body).catch(() => {});
  };

  return {
    runtime: browserRuntime,
    callById: (id, args) => call({ id, args }),
    callByName: (name, args) => call({ name, args }),
    emit: (name, data) => fireAndForget('/_bridge/emit', { name, data: data === undefined ? null : data }),
    window: (op, args) => fireAndForget('/_bridge/window', { op, args }),
    subscribe: (name) => {
      const es = events();
      if (!es || subscribed.has(name) || name === RECONNECTED_EVENT) return;
      subscribed.add(name);
      es.addEventListener(name, (ev) => {
        const text = (ev as MessageEvent<string>).data;
        let data: unknown;
        try {
          data = text === '' ? null : JSON.parse(text);
        } catch {
          data = text;
        }
        deliver(name, data);
      });
    },
  };
}
