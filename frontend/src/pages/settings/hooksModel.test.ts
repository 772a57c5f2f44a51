import { describe, expect, it } from 'vitest';
import { effectiveTimeoutMs, hookProblems, parseTimeout, runCode, runMessage, runOutcome } from './hooksModel';
import { hookToWire, toHook, toHookRun } from '../../services/hooks';

describe('hook editor checks', () => {
  const base = { name: 'notify', action: 'command', command: 'echo hi', url: '' };
  it.each([
    [{}, '', {}],
    [{ name: '   ' }, '', { name: 'problems.nameRequired' }],
    [{ command: ' ' }, '', { target: 'problems.commandRequired' }],
    [{ action: 'webhook', url: 'ftp://x' }, '', { target: 'problems.urlInvalid' }],
    [{ action: 'webhook', url: 'HTTP://x' }, '', { target: 'problems.urlInvalid' }],
    [{ action: 'webhook', url: ' https://chat.example/h ' }, '', {}],
    // A command left behind by a change to a webhook does not count.
    [{ action: 'webhook', url: 'http://x', command: '' }, '1500', {}],
    [{}, '-5', { timeout: 'problems.timeoutInvalid' }],
    [{}, '1.5', { timeout: 'problems.timeoutInvalid' }],
    [{}, '90000', {}],
  ])('%j with time-out %s', (change, timeout, want) => {
    expect(hookProblems({ ...base, ...change }, timeout)).toEqual(want);
  });

  it.each([
    ['', 0],
    [' 1500 ', 1500],
    ['abc', null],
    ['99999999999999999999', null],
  ])('time-out %s', (input, want) => expect(parseTimeout(input)).toBe(want));

  it.each([
    [0, 10000],
    [-5, 10000],
    [1500, 1500],
    [600000, 60000],
  ])('runs under %d ms -> %d', (ms, want) => expect(effectiveTimeoutMs(ms)).toBe(want));
});

describe('run outcomes in the user words', () => {
  it.each([
    ['执行超时（10s）已被终止', { key: 'messages.timedOut', params: { seconds: 10 } }],
    ['执行超时（1m30s）已被终止', { key: 'messages.timedOut', params: { seconds: 90 } }],
    ['执行超时（1.5s）已被终止', { key: 'messages.timedOut', params: { seconds: 1.5 } }],
    ['执行超时（500ms）已被终止', { key: 'messages.timedOut', params: { seconds: 0.5 } }],
    ['执行超时（soon）已被终止', { key: 'messages.other', params: { text: '执行超时（soon）已被终止' } }],
    ['待执行的钩子过多，已丢弃最早的 12 次投递，未执行', { key: 'messages.dropped', params: { count: 12 } }],
    ['webhook 返回非 2xx: 500', { key: 'messages.httpStatus', params: { status: 500 } }],
    [
      'webhook 返回非 2xx: 302（未跟随重定向到其他主机 evil.example）',
      { key: 'messages.redirect.otherHost', params: { status: 302, host: 'evil.example' } },
    ],
    ['webhook 返回非 2xx: 301（未跟随从 https 降级到 http 的重定向）', { key: 'messages.redirect.downgrade', params: { status: 301, host: '' } }],
    ['exit status 3', { key: 'messages.exitStatus', params: { code: 3 } }],
    ['signal: killed', { key: 'messages.signal', params: { signal: 'killed' } }],
    ['启动命令失败: procx: start /bin/sh: no such file', { key: 'messages.startFailed', params: { detail: 'procx: start /bin/sh: no such file' } }],
    ['请求失败: couldn\'t connect to server', { key: 'messages.requestFailed', params: { detail: "couldn't connect to server" } }],
    ['构造请求失败: invalid url', { key: 'messages.badRequest', params: { detail: 'invalid url' } }],
    ['something new', { key: 'messages.other', params: { text: 'something new' } }],
  ])('%s', (message, want) => expect(runMessage(message)).toEqual(want));

  it('an empty message is no message', () => expect(runMessage('  ')).toBeNull());

  it.each([
    [{ success: true, timedOut: false, errorMessage: '' }, 'succeeded'],
    [{ success: false, timedOut: true, errorMessage: '执行超时（1s）已被终止' }, 'timedOut'],
    [{ success: false, timedOut: false, errorMessage: '待执行的钩子过多，已丢弃最早的 1 次投递，未执行' }, 'dropped'],
    [{ success: false, timedOut: false, errorMessage: 'exit status 1' }, 'failed'],
  ])('%j is %s', (run, want) => expect(runOutcome(run)).toBe(want));

  it.each([
    ['en-US', { action: 'webhook', exitCode: 0, httpStatus: 204, timedOut: false }, 'HTTP 204'],
    ['en-US', { action: 'webhook', exitCode: 0, httpStatus: 0, timedOut: false }, '-'],
    ['en-US', { action: 'command', exitCode: 3, httpStatus: 0, timedOut: false }, '3'],
    ['en-US', { action: 'command', exitCode: -1, httpStatus: 0, timedOut: false }, '-1'],
    ['en-US', { action: 'command', exitCode: 0, httpStatus: 0, timedOut: false }, '0'],
    // Its outcome says it timed out; there is no code to show beside it.
    ['en-US', { action: 'command', exitCode: -1, httpStatus: 0, timedOut: true }, '-'],
  ] as const)('%s %j shows %s', (_locale, run, want) => expect(runCode(run)).toBe(want));
});

describe('hook records', () => {
  it('reads missing fields as empty and writes only what the service takes', () => {
    const h = toHook({ id: 'h1', name: 'n', event: 'error', enabled: true, timeoutMs: 1500, createdAt: 5 });
    expect(h).toMatchObject({ id: 'h1', command: '', url: '', enabled: true, timeoutMs: 1500, createdAt: 5, updatedAt: 0 });
    expect(hookToWire(h)).toEqual({ id: 'h1', name: 'n', event: 'error', action: '', command: '', url: '', enabled: true, timeoutMs: 1500 });
    expect(toHookRun(null)).toMatchObject({ id: '', success: false, timedOut: false, durationMs: 0 });
  });
});
