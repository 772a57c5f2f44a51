import type { Backend } from './types';

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

interface WebkitHost {
  webkit?: { messageHandlers?: { fenwyr?: { postMessage(text: string): void } } };
  __fenwyr_dispatch?: (msg: unknown) => void;
}

export function hasWebkitBridge(): boolean {
  const w = globalThis as unknown as WebkitHost;
  return typeof w.webkit?.messageHandlers?.fenwyr?.postMessage === 'function';
}

// Calls go out as script messages; the shell answers by evaluating __fenwyr_dispatch.
export function webkitBackend(deliver: (name: string, data: unknown) => void): Backend {
  const host = globalThis as unknown as WebkitHost;
  const post = (msg: object) => host.webkit!.messageHandlers!.fenwyr!.postMessage(JSON.stringify(msg));
  const pending = new Map<number, Pending>();
  let seq = 0;

  host.__fenwyr_dispatch = (raw: unknown) => {
    const msg = (typeof raw === 'string' ? JSON.parse(raw) : raw) as Record<string, unknown>;
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'reply') {
      const p = pending.get(Number(msg.seq));
      if (!p) return;
      pending.delete(Number(msg.seq));
      if (typeof msg.error === 'string') p.reject(new Error(msg.error));
      else p.resolve(msg.result === undefined ? null : msg.result);
    } else if (msg.kind === 'event' && typeof msg.name === 'string') {
      deliver(msg.name, msg.data === undefined ? null : msg.data);
    }
  };

  // A message answered by a reply with the same sequence number.
  const request = (msg: object) =>
    new Promise<unknown>((resolve, reject) => {
      seq += 1;
      pending.set(seq, { resolve, reject });
      try {
        post({ ...msg, seq });
      } catch (e) {
        pending.delete(seq);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  const call = (target: { id: number } | { name: string }, args: unknown[]) => request({ kind: 'call', ...target, args });

  return {
    callById: (id, args) => call({ id }, args),
    callByName: (name, args) => call({ name }, args),
    emit: (name, data) => post({ kind: 'emit', name, data: data === undefined ? null : data }),
    window: (op, args) => post({ kind: 'window', op, args }),
    subscribe: () => {},
    runtime: (op, args) => request({ kind: 'runtime', op, args }),
  };
}
