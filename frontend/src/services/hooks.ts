import { callByName } from '../runtime';
import { SERVICES } from './call';
import { asRecord, bool, list, num, text, timeMs } from './normalize';

// The settings page calls the hooks service by its full method names.
const call = (name: string, ...args: unknown[]) => callByName(`${SERVICES}/hooksvc.Service.${name}`, ...args);

export const HOOK_EVENTS = ['session_start', 'session_end', 'pre_tool_call', 'post_tool_call', 'authz_request', 'error'] as const;
export type HookEvent = (typeof HOOK_EVENTS)[number];
export const HOOK_ACTIONS = ['command', 'webhook'] as const;
export type HookAction = (typeof HOOK_ACTIONS)[number];

export interface Hook {
  id: string;
  name: string;
  event: string;
  action: string;
  command: string;
  url: string;
  enabled: boolean;
  timeoutMs: number;
  createdAt: number;
  updatedAt: number;
}

export interface HookRun {
  id: string;
  hookId: string;
  hookName: string;
  event: string;
  action: string;
  startedAt: number;
  durationMs: number;
  exitCode: number;
  httpStatus: number;
  timedOut: boolean;
  success: boolean;
  outputSummary: string;
  errorMessage: string;
  manual: boolean;
  createdAt: number;
}

export function toHook(v: unknown): Hook {
  const r = asRecord(v);
  return {
    id: text(r.id),
    name: text(r.name),
    event: text(r.event),
    action: text(r.action),
    command: text(r.command),
    url: text(r.url),
    enabled: bool(r.enabled),
    timeoutMs: num(r.timeoutMs),
    createdAt: timeMs(r.createdAt),
    updatedAt: timeMs(r.updatedAt),
  };
}

export function toHookRun(v: unknown): HookRun {
  const r = asRecord(v);
  return {
    id: text(r.id),
    hookId: text(r.hookId),
    hookName: text(r.hookName),
    event: text(r.event),
    action: text(r.action),
    startedAt: timeMs(r.startedAt),
    durationMs: num(r.durationMs),
    exitCode: num(r.exitCode),
    httpStatus: num(r.httpStatus),
    timedOut: bool(r.timedOut),
    success: bool(r.success),
    outputSummary: text(r.outputSummary),
    errorMessage: text(r.errorMessage),
    manual: bool(r.manual),
    createdAt: timeMs(r.createdAt),
  };
}

// What CreateHook and UpdateHook take: the service sets the times itself.
export function hookToWire(h: Hook) {
  return {
    id: h.id,
    name: h.name,
    event: h.event,
    action: h.action,
    command: h.command,
    url: h.url,
    enabled: h.enabled,
    timeoutMs: h.timeoutMs,
  };
}

export const listHooks = async () => list(await call('ListHooks'), toHook);
export const createHook = async (h: Hook) => toHook(await call('CreateHook', hookToWire(h)));
export const updateHook = async (h: Hook) => toHook(await call('UpdateHook', hookToWire(h)));
export const setHookEnabled = async (id: string, enabled: boolean) => void (await call('SetEnabled', id, enabled));
export const deleteHook = async (id: string) => void (await call('DeleteHook', id));
export const testHook = async (id: string) => toHookRun(await call('TestHook', id));
// The newest runs first; an empty id lists every hook's.
export const listHookRuns = async (hookId: string, limit = 100) => list(await call('ListExecutions', hookId, limit), toHookRun);
export const clearHookRuns = async (hookId: string) => void (await call('ClearExecutions', hookId));
