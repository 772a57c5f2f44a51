import type { ClientRuntime, SessionOverrides } from '../services/agent';

// What 0 stands for in a runtime field, when it stands for something.
export type ZeroMeaning = 'forever' | 'server' | null;

export interface RuntimeField<K extends string> {
  key: K;
  unit: 's' | 'ms' | 'pct' | 'count';
  defaultValue: number;
  min: number;
  max: number;
  zero: ZeroMeaning;
}

const field = <K extends string>(
  key: K,
  unit: RuntimeField<K>['unit'],
  defaultValue: number,
  min: number,
  max = Number.MAX_SAFE_INTEGER,
  zero: ZeroMeaning = null,
): RuntimeField<K> => ({ key, unit, defaultValue, min, max, zero });

export const CLIENT_RUNTIME_FIELDS: RuntimeField<keyof ClientRuntime>[] = [
  field('authzTimeoutSec', 's', 120, 0, undefined, 'forever'),
  field('askTimeoutSec', 's', 60, 0, undefined, 'forever'),
  field('handshakeTimeoutSec', 's', 15, 3),
  field('firstFrameTimeoutSec', 's', 30, 5),
  field('heartbeatIntervalSec', 's', 30, 5),
  field('reconnectMaxRetries', 'count', 5, 0, 50),
];

// The start request carries the overrides as signed 32-bit numbers.
const INT32_MAX = 2147483647;

export const SESSION_OVERRIDE_FIELDS: RuntimeField<keyof SessionOverrides>[] = [
  field('maxTurns', 'count', 0, 0, 1000, 'server'),
  field('toolTimeoutMs', 'ms', 0, 0, INT32_MAX, 'server'),
  field('firstTokenTimeoutMs', 'ms', 0, 0, INT32_MAX, 'server'),
  field('contextWarningPct', 'pct', 0, 0, 100, 'server'),
  field('contextPrunePct', 'pct', 0, 0, 100, 'server'),
  field('contextCompactPct', 'pct', 0, 0, 100, 'server'),
];

// A typed value rounded and held to the field's bounds; text that is not a number keeps the default.
export function clampRuntimeValue(f: RuntimeField<string>, raw: string | number): number {
  const n = typeof raw === 'number' ? raw : raw.trim() === '' ? NaN : Number(raw);
  if (!Number.isFinite(n)) return f.defaultValue;
  return Math.min(f.max, Math.max(f.min, Math.round(n)));
}

export function clampRuntime<T extends object>(fields: RuntimeField<keyof T & string>[], raw: Record<string, string | number>): T {
  const out: Record<string, number> = {};
  for (const f of fields) out[f.key] = clampRuntimeValue(f, raw[f.key] ?? f.defaultValue);
  return out as T;
}

export const DIRECTIVE_MAX_BYTES = 8000;

// Directives are limited in UTF-8 bytes, not characters.
export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export const directiveOverLimit = (text: string) => utf8Bytes(text) > DIRECTIVE_MAX_BYTES;

export const ROUTINE_INSTRUCTIONS_MAX = 16000;
export const ROUTINE_MODES = ['', 'always', 'per_tool', 'per_session', 'never', 'auto_review'];

export const routineInstructionsLength = (text: string) => Array.from(text).length;

// One command per line; blank lines and repeats are dropped.
export function parseLines(input: string): string[] {
  return [...new Set(input.split(/\r?\n/).map((l) => l.trim()).filter(Boolean))];
}

export const NOTICE_SECONDS = { min: 1, max: 10 };

// The notice duration is a slider in whole seconds and stored in milliseconds.
export function noticeSeconds(ms: number): number {
  const s = Math.round(ms / 1000);
  return Math.min(NOTICE_SECONDS.max, Math.max(NOTICE_SECONDS.min, Number.isFinite(s) ? s : 3));
}

export const noticeMs = (seconds: number) =>
  Math.min(NOTICE_SECONDS.max, Math.max(NOTICE_SECONDS.min, Math.round(seconds))) * 1000;

// Byte counts in B, KiB, MiB, GiB, TiB; one decimal below 10.
export function formatBytes(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = Math.max(0, n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return `${Math.round(v)} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${units[i]}`;
}

export interface StorageShare {
  // A table's name, or "" for the tables grouped as the rest.
  name: string;
  bytes: number;
  // Of the tables' total, 0 to 1.
  share: number;
}

// The chart's slices: the largest tables that hold anything, the rest as one slice.
export function storageShares(tables: { name: string; sizeBytes: number }[], slices = 5): StorageShare[] {
  const sized = tables.filter((t) => t.sizeBytes > 0).sort((a, b) => b.sizeBytes - a.sizeBytes);
  const total = sized.reduce((sum, t) => sum + t.sizeBytes, 0);
  if (total === 0) return [];
  const shown = sized.length > slices ? sized.slice(0, slices - 1) : sized;
  const out = shown.map((t) => ({ name: t.name, bytes: t.sizeBytes, share: t.sizeBytes / total }));
  const rest = sized.slice(shown.length).reduce((sum, t) => sum + t.sizeBytes, 0);
  if (rest > 0) out.push({ name: '', bytes: rest, share: rest / total });
  return out;
}

// The database file's own name, offered as the name of the moved file.
export function databaseFileName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] || 'fenwyr.db';
}

// The folder that holds a file: "/" for a file at the root, "" for a bare name.
export function parentFolder(path: string): string {
  const i = path.replace(/\/+$/, '').lastIndexOf('/');
  return i < 0 ? '' : i === 0 ? '/' : path.slice(0, i);
}
