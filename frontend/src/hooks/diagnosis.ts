import { useCallback, useMemo } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import * as agent from '../services/agent';
import { sendDesktopNotification } from '../services/notify';
import { text } from '../services/normalize';
import { runCheck, type CheckResult } from './connection';
import { keys } from './queryClient';
import { useToolPolicies } from './settings';
import { clipboardName, slashCommands, type SlashCommand } from './session/stream';
import { useSessionAttach, type DiagnosisParams, type Outcome, type SessionHooks } from './session/attach';
import { useSessionCommands } from './session/commands';
import { useSessionInteractions } from './session/interactions';

export { DIAG_EVENTS, LIVE_BOUND, fromHistory, viewMode } from './session/attach';
export type { AttachState, DiagnosisParams, Outcome } from './session/attach';
export type { SendInput } from './session/commands';

// Drives one session view: the attach hook opens it and folds the session's events into the
// view, the command hook carries what the user tells the session, the interaction hook what the
// user answers it.
export function useDiagnosisSession(params: DiagnosisParams, hooks: SessionHooks) {
  const core = useSessionAttach(params, hooks);
  const commands = useSessionCommands(core);
  const interactions = useSessionInteractions(core);
  const { mode, view, running, attach, projectRoot, setProjectRoot, clientId, retryAttach } = core;

  const target: SessionTarget = useMemo(
    () => ({
      projectRoot,
      sessionIds: [clientId, view.serverSessionId].filter(Boolean),
      clientSessionId: clientId,
      running,
      modelFamily: view.info.modelFamily,
      reasoningEffort: view.info.reasoningEffort,
    }),
    [projectRoot, clientId, view.serverSessionId, running, view.info.modelFamily, view.info.reasoningEffort],
  );

  return useMemo(
    () => ({ mode, view, target, attach, running, projectRoot, setProjectRoot, retryAttach, ...commands, ...interactions }),
    [mode, view, target, attach, running, projectRoot, setProjectRoot, retryAttach, commands, interactions],
  );
}

// Whether the service can be reached right now, and the user is signed in.
export async function freshConnection(): Promise<CheckResult> {
  try {
    return await runCheck();
  } catch {
    return { outcome: 'disconnected', state: null, error: '' };
  }
}

// The authorization mode as the view offers it: written with the current per-tool overrides; a
// failed write shows the stored mode again.
export function useToolMode() {
  const queryClient = useQueryClient();
  const query = useToolPolicies();
  const change = useCallback(
    async (mode: string): Promise<Outcome> => {
      const current = query.data;
      if (!current) return { ok: false };
      try {
        await agent.setAuthzPolicy(mode, current.authz.overrides);
        return { ok: true };
      } catch (error) {
        return { ok: false, error };
      } finally {
        void queryClient.invalidateQueries({ queryKey: keys.authzPolicy });
      }
    },
    [query.data, queryClient],
  );
  return { mode: query.data?.authz.mode ?? '', overrides: Object.keys(query.data?.authz.overrides ?? {}).length, change };
}

// The commands the input's "/" menu offers: built-in ones, the project's skills, the user's own.
export function useCommandMenu(projectRoot: string): SlashCommand[] {
  const skills = useQuery({ queryKey: keys.skills(projectRoot), queryFn: () => agent.listSkills(projectRoot), enabled: projectRoot !== '' });
  const user = useQuery({ queryKey: keys.userCommands, queryFn: agent.listUserCommands });
  return useMemo(() => slashCommands(skills.data ?? [], user.data ?? []), [skills.data, user.data]);
}

interface Done<T> {
  value?: T;
  error?: unknown;
}

async function attempt<T>(fn: () => Promise<T>): Promise<Done<T>> {
  try {
    return { value: await fn() };
  } catch (error) {
    return { error };
  }
}

// The session a view shows. The snapshot methods without a project root and the summary override
// act on the agent service's active session, which may be another live session: the view uses
// the project variants where they exist, and makes its own session the active one otherwise.
export interface SessionTarget {
  projectRoot: string;
  sessionIds: string[];
  clientSessionId: string;
  running: boolean;
  modelFamily: string;
  reasoningEffort: string;
}

// The session's own checkpoints in its project's store, newest first.
export async function sessionSnapshots(target: SessionTarget): Promise<agent.SnapshotItem[]> {
  if (!target.projectRoot) return agent.listSnapshots();
  if (target.sessionIds.length === 0) return [];
  const [all, own] = await Promise.all([
    agent.listProjectSnapshots(target.projectRoot),
    agent.listFileChangeRecords(target.projectRoot, target.sessionIds),
  ]);
  const mine = new Set(own.map((r) => r.id));
  return all.filter((s) => mine.has(s.id)).sort((a, b) => b.createdAt - a.createdAt);
}

// Answering for a session makes it the active one; its configuration, sent again unchanged, is
// the answer that changes nothing else.
async function makeActive(target: SessionTarget) {
  if (!target.running || !target.clientSessionId) return;
  const active = await agent.attachActiveLiveSession();
  if (active?.clientSessionId === target.clientSessionId) return;
  await agent.updateSessionConfig(target.clientSessionId, target.modelFamily, target.reasoningEffort);
}

export const useSnapshots = (target: SessionTarget, enabled: boolean) =>
  useQuery({
    queryKey: [...keys.snapshots, target.projectRoot, ...target.sessionIds],
    queryFn: () => sessionSnapshots(target),
    enabled,
  });

// Groups for the snapshot list, by the local day.
export function snapshotDay(at: number, now: Date): 'today' | 'yesterday' | 'earlier' {
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  if (at >= start) return 'today';
  if (at >= start - 86_400_000) return 'yesterday';
  return 'earlier';
}

// The session's own snapshots, its terminals and the browser tool's page.
export function useSessionActions(target: SessionTarget) {
  const queryClient = useQueryClient();
  return useMemo(() => {
    const changed = <T,>(fn: () => Promise<T>) =>
      attempt(async () => {
        try {
          return await fn();
        } finally {
          void queryClient.invalidateQueries({ queryKey: keys.snapshots });
        }
      });
    const root = target.projectRoot;
    // A checkpoint made for another path goes back only with the user's word that the project moved
    // from there, which `movedFrom` carries.
    const restore = (id: string, movedFrom = '') => (root ? agent.restoreProjectSnapshot(root, id, movedFrom) : agent.restoreSnapshot(id));
    return {
      rollback: () =>
        changed(async () => {
          if (!root) return agent.rollbackLatest();
          const [latest] = await sessionSnapshots(target);
          if (!latest) throw new Error('agentsvc: no snapshot to roll back to');
          return restore(latest.id);
        }),
      restoreSnapshot: (id: string, movedFrom = '') => changed(() => restore(id, movedFrom)),
      deleteSnapshot: (id: string) =>
        changed(async () => {
          await makeActive(target);
          await agent.deleteSnapshot(id);
        }),
      diff: (id: string, path: string) => attempt(() => (root ? agent.diffProjectSnapshot(root, id, path) : agent.diffSnapshot(id, path))),
      terminalWrite: (id: string, input: string) => attempt(() => agent.terminalWrite(id, input)),
      openBrowser: (url: string) => attempt(() => agent.browserOpenExternal(url)),
      currentBrowserUrl: () => attempt(agent.browserCurrentUrl),
      overrideSummary: (seq: number, summary: string) =>
        attempt(async () => {
          await makeActive(target);
          await agent.overrideCompactSummary(seq, summary);
        }),
    };
  }, [queryClient, target]);
}

const PASTE_LIMIT = 10 * 1024 * 1024;

function base64(buf: ArrayBuffer): string {
  const bytes = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// A pasted file saved by the agent service; its path is what gets attached.
export async function pasteAttachment(file: File): Promise<{ path?: string; tooLarge?: boolean; error?: unknown }> {
  if (file.size > PASTE_LIMIT) return { tooLarge: true };
  try {
    const path = await agent.saveClipboardAttachment(clipboardName(file.name, file.type), file.type, base64(await file.arrayBuffer()));
    return { path };
  } catch (error) {
    if (/attachment_too_large/i.test(text(error instanceof Error ? error.message : error))) return { tooLarge: true };
    return { error };
  }
}

export async function notifyDesktop(title: string, body: string, sound: boolean) {
  try {
    await sendDesktopNotification(title, body);
  } catch (err) {
    console.warn('desktop notification failed', err);
  }
  if (!sound) return;
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 880;
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.2);
    osc.onended = () => void ctx.close();
  } catch (err) {
    console.warn('notification tone failed', err);
  }
}

