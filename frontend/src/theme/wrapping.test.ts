import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

// Every source file of the interface under src/.
function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

describe('text wrapping', () => {
  // "break-all" breaks every word where the line ends ("Nor mal"); a long path or id still
  // breaks with "overflow-wrap: anywhere", and a word that fits stays whole.
  it('no text is set to break inside words that fit on a line', () => {
    const root = join(__dirname, '..');
    const breaking = sources(root).filter((f) => /break-all/.test(readFileSync(f, 'utf8')));
    expect(breaking).toEqual([]);
  });
});
