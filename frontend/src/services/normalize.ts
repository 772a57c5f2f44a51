// Results cross the bridge as loose JSON; pages get every field with its own type.
export type Rec = Record<string, unknown>;

export function asRecord(v: unknown): Rec {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {};
}

export function isEmptyResult(v: unknown): boolean {
  if (v === null || v === undefined) return true;
  if (typeof v === 'object' && !Array.isArray(v)) return Object.keys(v as Rec).length === 0;
  return false;
}

export function text(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  return '';
}

export function num(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return 0;
}

export function bool(v: unknown): boolean {
  return v === true;
}

export function list<T>(v: unknown, item: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(item) : [];
}

export function texts(v: unknown): string[] {
  return list(v, text);
}

// Times arrive as Unix milliseconds or as RFC 3339 texts.
export function timeMs(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v !== '') {
    const n = Number(v);
    if (Number.isFinite(n)) return n;
    const t = Date.parse(v);
    if (Number.isFinite(t)) return t;
  }
  return 0;
}
