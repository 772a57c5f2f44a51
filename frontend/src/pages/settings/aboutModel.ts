import type { UpdateSettings, UpdateStatus } from '../../services/updater';
import { errorText } from '../../errors/clean';
import { classifyError } from '../../errors/classify';

// A build without a release version cannot look for updates.
export function isDevelopmentBuild(version: string): boolean {
  const v = version.trim().toLowerCase();
  return v === '' || v === 'dev' || v === '0.0.0';
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// 1024-based, one decimal below 10 of a unit.
export function formatBytes(n: number): string {
  let v = Math.max(0, n);
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${Math.round(v)} B`;
  return `${v < 10 ? (Math.floor(v * 10) / 10).toFixed(1) : Math.floor(v)} ${UNITS[u]}`;
}

export const STATES = [
  'disabled',
  'idle',
  'checking',
  'checking-directive',
  'up-to-date',
  'update-available',
  'downloading',
  'ready',
  'waiting-for-idle',
  'restarting',
  'error',
] as const;

export const STAGES = ['checking', 'validating-current', 'verifying-basis', 'scanning', 'downloading', 'reconstructing', 'verifying', 'complete'] as const;

export const REASONS = [
  'updater_not_configured',
  'executable_path_unavailable',
  'installation_directory_not_writable',
  'diagnosis_session_running',
  'subprocess_running',
  'local_auto_restart_disabled',
  'server_auto_restart_disabled',
  'user_active',
  'system_idle_unavailable',
  'update_not_ready',
  'updater_helper_job_restricted',
  'updater_helper_start_failed',
] as const;

export const ERRORS = ['update_check_failed', 'update_download_failed', 'update_restart_failed', 'update_settings_failed', 'update_failed'] as const;

const known = <T extends readonly string[]>(list: T, v: string): v is T[number] => (list as readonly string[]).includes(v);

// The key of the state's sentence: during a download its stage is the state.
export function stateKey(s: UpdateStatus): string {
  if (s.state === 'downloading' && known(STAGES, s.progressStage)) return `settings.about.stages.${s.progressStage}`;
  if (s.state === 'manual-update-required') return 'settings.about.states.update-available';
  return `settings.about.states.${known(STATES, s.state) ? s.state : 'idle'}`;
}

export const reasonKey = (reason: string) => (known(REASONS, reason) ? `settings.about.reasons.${reason}` : null);
export const errorKey = (code: string) => (code === '' ? null : `settings.about.errors.${known(ERRORS, code) ? code : 'update_failed'}`);

// A percentage only when the download says how far it is.
export function percentOf(s: UpdateStatus): number | null {
  if (s.progressTotal > 0) return Math.min(100, Math.max(0, (s.progressCurrent * 100) / s.progressTotal));
  if (s.progressPercent > 0) return Math.min(100, s.progressPercent);
  return null;
}

// Reasons that no waiting clears: the update waits for the user's restart.
const FINAL = new Set([
  'updater_not_configured',
  'executable_path_unavailable',
  'installation_directory_not_writable',
  'local_auto_restart_disabled',
  'server_auto_restart_disabled',
  'system_idle_unavailable',
  'update_not_ready',
  'updater_helper_job_restricted',
  'updater_helper_start_failed',
]);

// Whether a downloaded update restarts into itself once the user is away.
export function appliesItself(s: UpdateStatus, settings: UpdateSettings | undefined): boolean {
  return s.canAutoApply && (settings?.autoRestartWhenIdle ?? false) && !FINAL.has(s.autoApplyBlockedReason);
}

// A check whose result offers something to do next.
export function offersUpdate(s: UpdateStatus): boolean {
  return ['update-available', 'manual-update-required', 'ready'].includes(s.state) && s.targetVersion.trim() !== '';
}

// What is in the way, when the coordinator refused for a reason it names.
export function refusalReason(err: unknown): string | null {
  const m = /blocked: ([a-z_]+)|cannot be applied: ([a-z_]+)/.exec(errorText(err));
  const r = m?.[1] ?? m?.[2];
  return r && known(REASONS, r) ? r : null;
}

// A build made without an update key: it never updates itself, so its switches do nothing.
export const withoutUpdateKey = (s: UpdateStatus) => s.autoApplyBlockedReason === 'updater_not_configured';

// Why a check did not work, by its cause.
export function checkFailureKey(err: unknown): string {
  if (/\bunimplemented\b|no update directive/i.test(errorText(err))) return 'settings.about.checkFailed.notOffered';
  const { category } = classifyError(err);
  if (category.startsWith('network_') || category === 'server_unavailable') return 'settings.about.checkFailed.unreachable';
  if (category === 'auth_required' || category === 'auth_expired') return 'settings.about.checkFailed.signedOut';
  if (category === 'server_error') return 'settings.about.checkFailed.server';
  if (category === 'cancelled') return 'settings.about.checkFailed.cancelled';
  return 'settings.about.errors.update_check_failed';
}
