import { afterEach, describe, expect, it, vi } from 'vitest';
import { holdReloads, reloadWhenQuiet } from './reloadGate';

describe('reloads held while a run waits for its first words', () => {
  afterEach(() => vi.useRealTimers());

  it('runs at once without a hold, once per key after the last hold ends, and at the time limit', () => {
    vi.useFakeTimers();
    const ran: string[] = [];
    reloadWhenQuiet('live', () => ran.push('live now'));
    expect(ran).toEqual(['live now']);

    const first = holdReloads(1000);
    const second = holdReloads(1000);
    reloadWhenQuiet('live', () => ran.push('live old'));
    reloadWhenQuiet('live', () => ran.push('live'));
    reloadWhenQuiet('history', () => ran.push('history'));
    first();
    first(); // a second release of the same hold counts nothing
    expect(ran).toEqual(['live now']);
    second();
    expect(ran).toEqual(['live now', 'live', 'history']);

    holdReloads(1000); // never released by its owner
    reloadWhenQuiet('live', () => ran.push('live late'));
    vi.advanceTimersByTime(999);
    expect(ran).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(ran.at(-1)).toBe('live late');
    reloadWhenQuiet('live', () => ran.push('after'));
    expect(ran.at(-1)).toBe('after');
  });
});
