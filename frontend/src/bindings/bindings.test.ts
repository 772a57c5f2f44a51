import { readFileSync, existsSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { fnv1a32 } from './fnv';
import { loadBindingTable, renderBindingModule, renderBindingTypes } from '../../tools/bindings-plugin';

describe('fnv1a32', () => {
  // The FNV reference vectors, and method names hashed by an independent implementation.
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['foobar', 3214735720],
    ['设置', 4201065523],
    ['fenwyr/internal/services/agentsvc.Service.StartLiveSession', 4170777730],
    ['fenwyr/internal/services/authsvc.service.ValidateCachedAuth', 358268645],
    ['fenwyr/internal/services/appsettings.Service.Get', 3830060659],
    ['fenwyr/internal/services/greet.Service.Greet', 2513421225],
    ['fenwyr/internal/app.ChildWindowService.Open', 1363004871],
  ])('%j -> %d', (name, id) => {
    expect(fnv1a32(name)).toBe(id);
  });
});

describe('loadBindingTable', () => {
  const greet = 'fenwyr/internal/services/greet.Service.Greet';
  const get = 'fenwyr/internal/services/appsettings.Service.Get';

  it('accepts the table and sorts it by name', () => {
    const table = loadBindingTable(
      JSON.stringify([
        { name: greet, id: 2513421225, args: 1 },
        { name: get, id: 3830060659, args: 0 },
      ]),
    );
    expect(table.map((m) => m.name)).toEqual([get, greet]);
    expect(renderBindingModule(table)).toContain(`[${JSON.stringify(greet)}, 2513421225]`);
  });

  it.each([
    ['an id made another way', [{ name: greet, id: 1, args: 1 }], /differs/],
    ['a name listed twice', [{ name: greet, id: 2513421225 }, { name: greet, id: 2513421225 }], /twice/],
    ['an entry without a name', [{ id: 5 }], /without a name/],
    ['something other than an array', { name: greet }, /not a JSON array/],
  ])('refuses %s', (_label, table, error) => {
    expect(() => loadBindingTable(JSON.stringify(table))).toThrow(error);
  });

  it('types each method with as many arguments as the shell takes', () => {
    const types = renderBindingTypes(
      loadBindingTable(
        JSON.stringify([
          { name: greet, id: 2513421225, args: 1 },
          { name: get, id: 3830060659, args: 0 },
          { name: 'fenwyr/internal/services/x.Service.Two', id: fnv1a32('fenwyr/internal/services/x.Service.Two'), args: 2 },
        ]),
      ),
    );
    expect(types).toContain(`${JSON.stringify(get)}: [];`);
    expect(types).toContain(`${JSON.stringify(greet)}: [unknown];`);
    expect(types).toContain('"fenwyr/internal/services/x.Service.Two": [unknown, unknown];');
  });

  it('accepts the empty table', () => {
    expect(loadBindingTable('[]')).toEqual([]);
  });

  // The table printed by the C++ side, when the build passes it in.
  const cppTable = process.env.FENWYR_BINDINGS_TABLE;
  it.runIf(!!cppTable && existsSync(cppTable))('agrees with the ids of the C++ table', () => {
    const raw = JSON.parse(readFileSync(cppTable!, 'utf8')) as Array<{ name: string; id: number }>;
    for (const m of raw) expect(fnv1a32(m.name), m.name).toBe(m.id);
  });
});
