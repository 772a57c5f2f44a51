import type { Backend } from './types';

const TOKEN_KEY = 'fenwyr.bridgeToken';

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
    callById: (id, args) => call({ id, args }),
    callByName: (name, args) => call({ name, args }),
    emit: (name, data) => fireAndForget('/_bridge/emit', { name, data: data === undefined ? null : data }),
    window: (op, args) => fireAndForget('/_bridge/window', { op, args }),
    subscribe: (name) => {
      const es = events();
      if (!es || subscribed.has(name)) return;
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
