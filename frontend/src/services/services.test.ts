import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBackend } from '../runtime';
import type { Backend } from '../runtime/types';
import * as auth from './auth';
import * as agent from './agent';
import * as history from './history';
import * as projects from './projects';
import * as prefs from './preferences';
import * as templates from './templates';
import * as account from './account';
import { explorerTarget } from './subprocess';

vi.mock('virtual:fenwyr-bindings', () => ({
  methodIds: new Map([['fenwyr/internal/services/historysvc.Service.ListSessions', 42]]),
}));

interface Call {
  by: 'id' | 'name';
  target: number | string;
  args: unknown[];
}

let calls: Call[] = [];
let answer: (target: number | string, args: unknown[]) => unknown;

beforeEach(() => {
  calls = [];
  answer = () => null;
  const backend: Backend = {
    callById: async (id, args) => {
      calls.push({ by: 'id', target: id, args });
      return answer(id, args);
    },
    callByName: async (name, args) => {
      calls.push({ by: 'name', target: name, args });
      return answer(name, args);
    },
    emit: () => {},
    window: () => {},
    subscribe: () => {},
    runtime: async () => null,
  };
  setBackend(backend);
});

afterEach(() => setBackend(null));

describe('calling', () => {
  it('goes by id when the build knows the method, else by full name', async () => {
    answer = () => ({ items: [] });
    await history.listSessions(1, 80, '');
    await history.searchSessions('q', 1, 80, '');
    expect(calls).toEqual([
      { by: 'id', target: 42, args: [1, 80, ''] },
      { by: 'name', target: 'fenwyr/internal/services/historysvc.Service.SearchSessions', args: ['q', 1, 80, ''] },
    ]);
  });

  it('passes the sign-in service under its lower-case type', async () => {
    answer = () => ({ user_id: 'u1' });
    await auth.validateCachedAuth();
    expect(calls[0].target).toBe('fenwyr/internal/services/authsvc.service.ValidateCachedAuth');
  });
});

describe('empty results become errors', () => {
  it.each([
    ['validateCachedAuth', () => auth.validateCachedAuth(), null, 'auth state is empty'],
    ['getAuthState', () => auth.getAuthState(), {}, 'auth state is empty'],
    ['login', () => auth.login(), null, 'login returned empty result'],
    ['startBrowserLogin', () => auth.startBrowserLogin(), null, 'start browser login returned empty result'],
    ['completeBrowserLogin', () => auth.completeBrowserLogin(), {}, 'complete browser login returned empty result'],
    ['getSessionDetail', () => history.getSessionDetail('s'), null, 'local session detail is empty'],
    ['updateSessionTitle', () => history.updateSessionTitle('s', 't'), null, 'local session update returned empty result'],
    ['deleteSession', () => history.deleteSession('s'), false, 'local session was not deleted'],
    ['deleteSession (null)', () => history.deleteSession('s'), null, 'local session was not deleted'],
    ['addProject', () => projects.addProject('n', '/p'), null, 'project creation returned empty result'],
    ['getProject', () => projects.getProject('p'), {}, 'workspace not found'],
    ['getWorkspaceConfig', () => projects.getWorkspaceConfig('p'), null, 'workspace not found'],
  ])('%s', async (_label, run, result, message) => {
    answer = () => result;
    await expect(run()).rejects.toThrow(message);
  });

  it('a deleted session reports true', async () => {
    answer = () => true;
    await expect(history.deleteSession('s')).resolves.toBeUndefined();
  });

  it('passes a rejected call on with its text', async () => {
    answer = () => {
      throw new Error('history: storage unavailable');
    };
    await expect(history.listSessions(1, 80)).rejects.toThrow('history: storage unavailable');
  });
});

describe('missing values get their zero', () => {
  it('fills a history page', async () => {
    answer = () => ({ items: [{ id: 's1', createdAt: 1700000000000 }, { title: 7 }] });
    const page = await history.listSessions(1, 80);
    expect(page.totalItems).toBe(0);
    expect(page.items[0]).toMatchObject({ id: 's1', title: '', status: '', createdAt: 1700000000000 });
    expect(page.items[1]).toMatchObject({ id: '', title: '7', createdAt: 0 });
  });

  it.each([null, {}, { items: null }])('an absent list is an empty one: %j', async (result) => {
    answer = () => result;
    expect((await history.listSessions(1, 80)).items).toEqual([]);
  });

  it('reads RFC 3339 times', async () => {
    answer = () => ({ items: [{ id: 'a', createdAt: '2026-01-02T03:04:05Z' }] });
    expect((await history.listSessions(1, 80)).items[0].createdAt).toBe(Date.parse('2026-01-02T03:04:05Z'));
  });

  it('lists live sessions, none at all as empty', async () => {
    answer = () => null;
    expect(await agent.listLiveSessions()).toEqual([]);
    answer = () => [{ client_session_id: 'c1', running: true }];
    expect((await agent.listLiveSessions())[0]).toMatchObject({ clientSessionId: 'c1', running: true, title: '' });
  });

  it('reads preference entries', async () => {
    answer = () => [{ key: 'showLogo', value: 'false' }, {}];
    expect(await prefs.listPreferences()).toEqual([
      { key: 'showLogo', value: 'false' },
      { key: '', value: '' },
    ]);
  });
});

describe('connection check', () => {
  it.each([
    [[true, ''], { connected: true, error: '' }],
    [[false, 'auth_expired'], { connected: false, error: 'auth_expired' }],
    [[false], { connected: false, error: '' }],
  ])('%j -> %j', async (pair, want) => {
    answer = () => pair;
    expect(await auth.checkConnection()).toEqual(want);
  });

  it('reads a failed call as not connected with check_failed', async () => {
    answer = () => {
      throw new Error('unknown bound method name');
    };
    expect(await auth.checkConnection()).toEqual({ connected: false, error: 'check_failed' });
  });
});

describe('agent records', () => {
  it('turns the client runtime into page fields and back', async () => {
    answer = () => ({ authz_timeout_sec: 120, ask_timeout_sec: 60, handshake_timeout_sec: 15, heartbeat_interval_sec: '30' });
    const rt = await agent.getClientRuntime();
    expect(rt).toEqual({
      authzTimeoutSec: 120,
      askTimeoutSec: 60,
      handshakeTimeoutSec: 15,
      firstFrameTimeoutSec: 0,
      heartbeatIntervalSec: 30,
      reconnectMaxRetries: 0,
    });
    await agent.setClientRuntime({ ...rt, reconnectMaxRetries: 5 });
    expect(calls[1].args[0]).toEqual({
      authz_timeout_sec: 120,
      ask_timeout_sec: 60,
      handshake_timeout_sec: 15,
      first_frame_timeout_sec: 0,
      heartbeat_interval_sec: 30,
      reconnect_max_retries: 5,
    });
  });

  it('turns the session overrides into page fields and back', () => {
    const wire = { max_turns: 10, tool_timeout_ms: 1, first_token_timeout_ms: 2, context_warning_pct: 3, context_prune_pct: 4, context_compact_pct: 5 };
    const page = agent.sessionOverridesFromWire(wire);
    expect(page).toEqual({ maxTurns: 10, toolTimeoutMs: 1, firstTokenTimeoutMs: 2, contextWarningPct: 3, contextPrunePct: 4, contextCompactPct: 5 });
    expect(agent.sessionOverridesToWire(page)).toEqual(wire);
    expect(agent.sessionOverridesFromWire(null).maxTurns).toBe(0);
  });

  it.each([
    [{ mode: 'always' }, 'always'],
    [{ mode: 'per_session' }, 'per_session'],
    [{ mode: 'never' }, 'never'],
    [{ mode: 'auto_review' }, 'per_tool'],
    [{}, 'per_tool'],
  ])('authorization mode %j -> %s', (wire, mode) => {
    expect(agent.authzPolicyFromWire(wire).mode).toBe(mode);
  });

  it('keeps only always and never overrides', () => {
    const p = agent.authzPolicyFromWire({ mode: 'never', overrides: { write_file: 'always', run_command: 'never', delete_file: 'default', x: 3 } });
    expect(p.overrides).toEqual({ write_file: 'always', run_command: 'never' });
  });

  it('trims access-list entries and drops those without a pattern', () => {
    const p = agent.accessPolicyFromWire({
      command_whitelist: [{ pattern: '  git  ', enabled: true }, { pattern: '   ', enabled: true }, { enabled: true }],
      dir_blacklist: [{ pattern: ' /etc ', enabled: false, reason: ' system ' }],
    });
    expect(p.commandWhitelist).toEqual([{ pattern: 'git', enabled: true, reason: '' }]);
    expect(p.commandBlacklist).toEqual([]);
    expect(p.dirBlacklist).toEqual([{ pattern: '/etc', enabled: false, reason: 'system' }]);
  });

  it('trims directives both ways', async () => {
    answer = () => '  be brief \n';
    expect(await agent.getGlobalUserDirectives()).toBe('be brief');
    await agent.setProjectUserDirectives('/p', '\n keep it \n');
    expect(calls[1].args).toEqual(['/p', 'keep it']);
  });
});

describe('diagnosis templates', () => {
  const tpl = (over: Record<string, unknown>) => ({ id: 't', title_zh: '标题', prompt_zh: '提示', ...over });

  it('trims, cuts to the limits and drops incomplete or repeated templates', () => {
    const list = templates.normalizeTemplates([
      tpl({ id: ' a ', title_zh: '  磁盘  ', tools: ['df', 'df', ' du ', '', 'x'.repeat(90)] }),
      tpl({ id: 'a' }),
      tpl({ id: '' }),
      tpl({ id: 'no-title', title_zh: '', title_en: ' ' }),
      tpl({ id: 'no-prompt', prompt_zh: '' }),
      tpl({ id: 'en-only', title_zh: '', title_en: 'Disk', prompt_zh: '', prompt_en: 'check' }),
      tpl({ id: 'long', title_zh: '长'.repeat(130), description_en: 'd'.repeat(600) }),
    ]);
    expect(list.map((t) => t.id)).toEqual(['a', 'en-only', 'long']);
    expect(list[0].titleZh).toBe('磁盘');
    expect(list[0].tools).toEqual(['df', 'du', 'x'.repeat(80)]);
    expect(Array.from(list[2].titleZh)).toHaveLength(120);
    expect(list[2].descriptionEn).toHaveLength(500);
  });

  it('keeps at most 100', () => {
    const many = Array.from({ length: 120 }, (_, i) => tpl({ id: `t${i}` }));
    expect(templates.normalizeTemplates(many)).toHaveLength(100);
  });

  it('shows the other language when a text is empty', () => {
    const [t] = templates.normalizeTemplates([
      tpl({ title_zh: '', title_en: 'Disk', description_zh: '描述', prompt_zh: '中文提示', prompt_en: 'English prompt' }),
    ]);
    expect(templates.localizeTemplate(t, 'zh-CN')).toMatchObject({ title: 'Disk', description: '描述', prompt: '中文提示' });
    expect(templates.localizeTemplate(t, 'en-US')).toMatchObject({ title: 'Disk', description: '描述', prompt: 'English prompt' });
  });

  it('caches the list for 300 s unless asked to reload', async () => {
    templates.dropTemplateCache();
    let now = 1_000_000;
    answer = () => [tpl({})];
    await templates.listDiagnosisTemplates({ now: () => now });
    now += 299_000;
    await templates.listDiagnosisTemplates({ now: () => now });
    expect(calls).toHaveLength(1);
    await templates.listDiagnosisTemplates({ now: () => now, reload: true });
    now += 300_000;
    await templates.listDiagnosisTemplates({ now: () => now });
    expect(calls).toHaveLength(3);
    templates.dropTemplateCache();
    await templates.listDiagnosisTemplates({ now: () => now });
    expect(calls).toHaveLength(4);
  });
});

describe('announcements', () => {
  const ACCOUNT = 'fenwyr/internal/services/accountsvc.Service.';

  it('shows the ones not dismissed, asking for each', async () => {
    answer = (target, args) => {
      if (target === ACCOUNT + 'GetAnnouncements') {
        return [
          { id: 'a', title: 'A', content: 'x', severity: 'warning' },
          { id: 'b', title: 'B', severity: 'bogus' },
          { title: 'no id' },
        ];
      }
      return args[0] === 'a';
    };
    expect(await account.visibleAnnouncements()).toEqual([{ id: 'b', title: 'B', content: '', severity: 'info' }]);
    expect(calls.map((c) => [c.target, c.args])).toEqual([
      [ACCOUNT + 'GetAnnouncements', []],
      [ACCOUNT + 'IsDismissed', ['a']],
      [ACCOUNT + 'IsDismissed', ['b']],
    ]);
  });

  it('shows none when a call fails', async () => {
    answer = (target) => {
      if (target === ACCOUNT + 'IsDismissed') throw new Error('database is locked');
      return [{ id: 'a', title: 'A' }];
    };
    expect(await account.visibleAnnouncements()).toEqual([]);
  });
});

describe('pages read what the services send', () => {
  it('takes message hits with their highlight ranges, dropping empty ones', async () => {
    answer = () => ({
      items: [{ sessionId: 's', seq: 4, snippet: '…the disk', highlights: [[5, 4], [0, 0], 'x'] }],
      totalPages: 1,
      truncated: true,
    });
    const r = await history.searchMessages({ query: 'disk', projectRoot: '', startMs: 0, endMs: 0, page: 1, pageSize: 20 });
    expect(calls[0].args).toEqual([{ query: 'disk', projectRoot: '', startMs: 0, endMs: 0, page: 1, pageSize: 20 }]);
    expect(r.items[0]).toMatchObject({ sessionId: 's', seq: 4, highlights: [[5, 4]] });
    expect(r.truncated).toBe(true);
  });

  it('sends a project update with every field, in order', async () => {
    await projects.updateProject({
      id: 'p1',
      name: 'app',
      path: '/srv/app',
      status: 'archived',
      defaultModelFamily: '',
      ignorePatterns: '[]',
      snapshotRetention: 45,
    });
    expect(calls[0].args).toEqual(['p1', 'app', 'archived', '', '[]', 45]);
  });

  it('gives a workspace its three rule lists, missing ones empty', async () => {
    answer = () => ({ project: { id: 'p1' }, commandRules: [{ id: 'c', command: 'git', enabled: true }] });
    const ws = await projects.getWorkspaceConfig('p1');
    expect(ws.authRules).toEqual([]);
    expect(ws.sensitiveRules).toEqual([]);
    expect(ws.commandRules).toEqual([{ id: 'c', command: 'git', argPattern: '', enabled: true }]);
  });
});

describe('opening a project location', () => {
  it.each([
    ['/srv/app', '.'],
    ['/srv/app/', '.'],
    ['', '.'],
    ['/srv/app/src/lib', 'src/lib'],
    ['notes', 'notes'],
    ['/srv/application', '/srv/application'],
    ['/etc', '/etc'],
  ])('%j is opened as %j', (path, want) => {
    expect(explorerTarget(path, '/srv/app')).toBe(want);
  });
});
