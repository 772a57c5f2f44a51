// The stack's stop and restart helpers with children that have already ended, in each way a child
// can end: a test whose client died must still end instead of waiting for an exit already past.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { stopProcesses, whenExited } from './processes.mjs';

// A child that stays until it is told to go.
function idle() {
  return spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
}

const endings = [
  ['running', async () => {}],
  ['killed by SIGKILL', async (c) => { const e = whenExited(c); c.kill('SIGKILL'); await e; }],
  ['ended by SIGTERM', async (c) => { const e = whenExited(c); c.kill('SIGTERM'); await e; }],
];

for (const [clientEnd, endClient] of endings) {
  for (const [peerEnd, endPeer] of endings) {
    test(`stop with the client ${clientEnd} and the service ${peerEnd}`, { timeout: 20_000 }, async () => {
      const stack = { home: mkdtempSync(join(tmpdir(), 'fenwyr-stop-')), client: idle(), peer: idle() };
      await endClient(stack.client);
      await endPeer(stack.peer);
      await stopProcesses(stack);
      assert.ok(stack.client.exitCode !== null || stack.client.signalCode !== null);
      assert.equal(existsSync(stack.home), false);
      const peerGone = await whenExited(stack.peer);
      assert.ok(peerGone.code !== null || peerGone.signal !== null);
    });
  }
}

test('an exit already past is told at once, and how the child ended', { timeout: 20_000 }, async () => {
  const child = spawn(process.execPath, ['-e', 'process.exit(3)'], { stdio: 'ignore' });
  const first = await whenExited(child);
  const again = await whenExited(child);
  assert.deepEqual([first.code, first.signal], [3, null]);
  assert.deepEqual([again.code, again.signal], [3, null]);
});
