import { callByName } from '../runtime';
import { SERVICES } from './call';
import { asRecord, bool, list, text, timeMs, type Rec } from './normalize';

// The settings page calls the routine service by its full method names.
const call = (name: string, ...args: unknown[]) => callByName(`${SERVICES}/routinesvc.Service.${name}`, ...args);

export interface Routine {
  id: string;
  projectRoot: string;
  name: string;
  description: string;
  instructions: string;
  // Empty keeps the session's own approval mode.
  mode: string;
  commandBlacklist: string[];
  enabled: boolean;
  defaultEnabled: boolean;
  updatedAt: number;
  // Permission lists the page does not edit, sent back as they came.
  permissions: Rec | null;
}

export function toRoutine(v: unknown): Routine {
  const r = asRecord(v);
  const p = r.permissions && typeof r.permissions === 'object' ? asRecord(r.permissions) : null;
  return {
    id: text(r.id),
    projectRoot: text(r.project_root),
    name: text(r.name),
    description: text(r.description),
    instructions: text(r.instructions),
    mode: text(p?.mode),
    commandBlacklist: list(p?.command_blacklist, (e) => text(asRecord(e).pattern).trim()).filter(Boolean),
    enabled: bool(r.enabled),
    defaultEnabled: bool(r.default_enabled),
    updatedAt: timeMs(r.updated_at_ms),
    permissions: p,
  };
}

export function routineToWire(r: Routine): Rec {
  const blacklist = r.commandBlacklist.map((pattern) => ({ pattern, enabled: true, reason: '' }));
  const keep = r.permissions ?? {};
  const permissions =
    r.mode === '' && blacklist.length === 0 && !r.permissions
      ? null
      : { command_whitelist: [], dir_whitelist: [], dir_blacklist: [], ...keep, mode: r.mode, command_blacklist: blacklist };
  return {
    id: r.id,
    project_root: r.projectRoot,
    name: r.name,
    description: r.description,
    instructions: r.instructions,
    permissions,
    enabled: r.enabled,
    default_enabled: r.defaultEnabled,
  };
}

// A project's list also holds the global routines.
export const listRoutines = async (projectRoot: string) => list(await call('ListRoutines', projectRoot, true), toRoutine);
export const upsertRoutine = async (r: Routine) => text(await call('UpsertRoutine', routineToWire(r)));
export const deleteRoutine = async (id: string) => void (await call('DeleteRoutine', id));
export const setRoutineEnabled = async (id: string, enabled: boolean) => void (await call('SetRoutineEnabled', id, enabled));
