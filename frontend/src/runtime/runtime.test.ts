import { afterEach, describe, expect, it, vi } from 'vitest';
import { webkitBackend, hasWebkitBridge } from './webkit';
import { loopbackBackend, setPickerHost } from './loopback';
import { OpenDirectoryDialog, OpenMultipleFilesDialog, setBackend } from './index';
import type { Backend } from './types';

type Host = Record<string, unknown>;
const host = globalThis as unknown as Host;

afterEach(() => {
  delete host.webkit;
  delete host.__fenwyr_dispatch;
  vi.unstubAllGlobals();
});

describe('webkit backend', () => {
  function setup() {
    const posted: Array<Record<string, unknown>> = [];
    host.webkit = { messageHandlers: { fenwyr: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
    const events: Array<[string, unknown]> = [];
    const backend = webkitBackend((name, data) => events.push([name, data]));
    const dispatch = host.__fenwyr_dispatch as (m: unknown) => void;
    return { posted, events, backend, dispatch };
  }

  it('is chosen only when the message handler is there', () => {
    expect(hasWebkitBridge()).toBe(false);
    setup();
    expect(hasWebkitBridge()).toBe(true);
  });

  it('sends calls by id and by name and matches replies by sequence', async () => {
    const { posted, backend, dispatch } = setup();
    const a = backend.callById(7, ['x', 1]);
    const b = backend.callByName('pkg.T.M', []);
    expect(posted).toEqual([
      { kind: 'call', seq: 1, id: 7, args: ['x', 1] },
      { kind: 'call', seq: 2, name: 'pkg.T.M', args: [] },
    ]);
    dispatch({ kind: 'reply', seq: 2, error: "unknown bound method name 'pkg.T.M'" });
    dispatch({ kind: 'reply', seq: 1, result: { ok: true } });
    await expect(a).resolves.toEqual({ ok: true });
    await expect(b).rejects.toThrow("unknown bound method name 'pkg.T.M'");
  });

  it('reads a reply without a result as null', async () => {
    const { backend, dispatch } = setup();
    const p = backend.callById(1, []);
    dispatch({ kind: 'reply', seq: 1 });
    await expect(p).resolves.toBeNull();
  });

  it('delivers events, null when they carry no value', () => {
    const { events, dispatch } = setup();
    dispatch({ kind: 'event', name: 'diag:end', data: '{"status":"completed"}' });
    dispatch(JSON.stringify({ kind: 'event', name: 'time' }));
    expect(events).toEqual([
      ['diag:end', '{"status":"completed"}'],
      ['time', null],
    ]);
  });

  it('sends emits and window operations', () => {
    const { posted, backend } = setup();
    backend.emit('child:broadcast', { from: 'systray', type: 'app:show-window' });
    backend.emit('x', undefined);
    backend.window('setTitle', ['Fenwyr']);
    expect(posted).toEqual([
      { kind: 'emit', name: 'child:broadcast', data: { from: 'systray', type: 'app:show-window' } },
      { kind: 'emit', name: 'x', data: null },
      { kind: 'window', op: 'setTitle', args: ['Fenwyr'] },
    ]);
  });
});

describe('loopback backend', () => {
  const token = 'ab'.repeat(32);

  function setup(reply: (path: string, body: unknown) => Response) {
    const requests: Array<{ path: string; headers: Record<string, string>; body: unknown }> = [];
    vi.stubGlobal('location', { hash: `#token=${token}` });
    const store = new Map<string, string>();
    vi.stubGlobal('sessionStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v),
    });
    vi.stubGlobal('fetch', async (path: string, init: RequestInit) => {
      const body = JSON.parse(String(init.body));
      requests.push({ path, headers: init.headers as Record<string, string>, body });
      return reply(path, body);
    });
    return { requests, backend: loopbackBackend(() => {}), store };
  }

  const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

  it('posts calls with the token and reads result or error', async () => {
    const { requests, backend, store } = setup((_p, body) =>
      (body as { id?: number }).id === 5 ? json({ result: [true, ''] }) : json({ error: 'authsvc: not logged in' }),
    );
    await expect(backend.callById(5, [])).resolves.toEqual([true, '']);
    await expect(backend.callByName('a.b.C', ['x'])).rejects.toThrow('authsvc: not logged in');
    expect(requests.map((r) => [r.path, r.body, r.headers['X-Fenwyr-Token']])).toEqual([
      ['/_bridge/call', { id: 5, args: [] }, token],
      ['/_bridge/call', { name: 'a.b.C', args: ['x'] }, token],
    ]);
    expect([...store.values()]).toEqual([token]);
  });

  it('rejects a refused call', async () => {
    const { backend } = setup(() => new Response('', { status: 403 }));
    await expect(backend.callById(1, [])).rejects.toThrow('HTTP 403');
  });

  it('posts emits and window operations', async () => {
    const { requests, backend } = setup(() => new Response(null, { status: 204 }));
    backend.emit('child:result:main', { windowId: 'main', action: 'ok', payload: null });
    backend.window('minimise', []);
    await new Promise((r) => setTimeout(r, 0));
    expect(requests.map((r) => [r.path, r.body])).toEqual([
      ['/_bridge/emit', { name: 'child:result:main', data: { windowId: 'main', action: 'ok', payload: null } }],
      ['/_bridge/window', { op: 'minimise', args: [] }],
    ]);
  });
});

describe('listeners', () => {
  it('on, off and once', async () => {
    const { on, once, off, setBackend } = await import('./index');
    host.webkit = { messageHandlers: { fenwyr: { postMessage: () => {} } } };
    setBackend(null);
    const seen: string[] = [];
    const a = (d: unknown) => seen.push(`a:${d}`);
    on('e', a);
    once('e', (d) => seen.push(`once:${d}`));
    const dispatch = host.__fenwyr_dispatch as (m: unknown) => void;
    dispatch({ kind: 'event', name: 'e', data: 1 });
    dispatch({ kind: 'event', name: 'e', data: 2 });
    off('e', a);
    dispatch({ kind: 'event', name: 'e', data: 3 });
    expect(seen).toEqual(['a:1', 'once:1', 'a:2']);
    setBackend(null);
  });
});

describe('page runtime', () => {
  afterEach(() => {
    setPickerHost(null);
    setBackend(null);
  });

  it('goes to the window shell as runtime messages answered by sequence', async () => {
    const posted: Array<Record<string, unknown>> = [];
    host.webkit = { messageHandlers: { fenwyr: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
    const backend = webkitBackend(() => {});
    const dispatch = host.__fenwyr_dispatch as (m: unknown) => void;
    const folder = backend.runtime('openDirectory', { title: 'Pick' });
    const url = backend.runtime('openURL', { url: 'file:///etc/passwd' });
    expect(posted).toEqual([
      { kind: 'runtime', seq: 1, op: 'openDirectory', args: { title: 'Pick' } },
      { kind: 'runtime', seq: 2, op: 'openURL', args: { url: 'file:///etc/passwd' } },
    ]);
    dispatch({ kind: 'reply', seq: 1, result: '/home/me/project' });
    dispatch({ kind: 'reply', seq: 2, error: 'auth: refused' });
    await expect(folder).resolves.toBe('/home/me/project');
    await expect(url).rejects.toThrow('auth: refused');
  });

  it('in a browser tab draws its dialogs, uses the browser clipboard and opens only web addresses', async () => {
    const backend = loopbackBackend(() => {});
    await expect(backend.runtime('openDirectory', {})).rejects.toThrow('runtime: no file picker in this page');
    const asked: unknown[] = [];
    setPickerHost(async (kind, options) => {
      asked.push([kind, options]);
      return kind === 'openFiles' ? ['/a', '/b'] : '/tmp/x';
    });
    await expect(backend.runtime('saveFile', { defaultFilename: 'fenwyr.db' })).resolves.toBe('/tmp/x');
    expect(asked).toEqual([['saveFile', { defaultFilename: 'fenwyr.db' }]]);

    let clip = '';
    vi.stubGlobal('navigator', {
      clipboard: { writeText: async (t: string) => void (clip = t), readText: async () => clip },
    });
    await expect(backend.runtime('clipboardSetText', { text: 'hello' })).resolves.toBe(true);
    await expect(backend.runtime('clipboardGetText', {})).resolves.toBe('hello');

    const opened: unknown[] = [];
    vi.stubGlobal('window', { open: (...a: unknown[]) => opened.push(a) });
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', '/relative', 'not a url']) {
      await expect(backend.runtime('openURL', { url })).rejects.toThrow(`runtime: refused to open ${url}`);
    }
    await expect(backend.runtime('openURL', { url: 'https://example.com/a' })).resolves.toBeNull();
    expect(opened).toEqual([['https://example.com/a', '_blank', 'noopener,noreferrer']]);
  });

  it('reads a cancelled or odd answer as nothing chosen', async () => {
    let answer: unknown = null;
    const backend = { runtime: async () => answer } as unknown as Backend;
    setBackend(backend);
    await expect(OpenDirectoryDialog()).resolves.toBe('');
    answer = ['/a', 3, '/b'];
    await expect(OpenMultipleFilesDialog()).resolves.toEqual(['/a', '/b']);
    answer = '/c';
    await expect(OpenMultipleFilesDialog()).resolves.toEqual([]);
  });
});
