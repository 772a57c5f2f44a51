import type { FenwyrPalette } from '../../theme/palettes';

// The presets a custom palette can start from.
export const SEED_PRESETS = ['fenwyr-light', 'fenwyr-dark', 'fenwyr-obsidian'];

// Every colour of a palette with its dotted path, in the palette's order.
export function paletteFields(p: FenwyrPalette): Array<[string, string]> {
  const out: Array<[string, string]> = [];
  const walk = (v: unknown, prefix: string) => {
    for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
      const path = prefix ? `${prefix}.${k}` : k;
      if (typeof x === 'string') out.push([path, x]);
      else walk(x, path);
    }
  };
  walk(p, '');
  return out;
}

// A copy of the palette with one colour replaced.
export function setPaletteField(p: FenwyrPalette, path: string, value: string): FenwyrPalette {
  const copy = structuredClone(p) as unknown as Record<string, unknown>;
  const parts = path.split('.');
  let node = copy;
  for (const part of parts.slice(0, -1)) node = node[part] as Record<string, unknown>;
  node[parts[parts.length - 1]] = value;
  return copy as unknown as FenwyrPalette;
}
