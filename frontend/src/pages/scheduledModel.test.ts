import { describe, expect, it } from 'vitest';
import { blankTask, runOutcomeText, runStatus, taskProblems } from './scheduledModel';
import enUS from '../i18n/en-US';
import zhCN from '../i18n/zh-CN';
import { flatten } from '../i18n';
import { taskToWire, toRun, toTask } from '../services/scheduled';

const task = (fields: Partial<ReturnType<typeof blankTask>>) => ({
  ...blankTask(),
  name: 'nightly',
  projectId: 'p1',
  projectRoot: '/srv/app',
  prompt: 'look at the logs',
  ...fields,
});

describe('scheduled task editor', () => {
  it('starts a new task with an hour, 9:00 every day, standard and enabled', () => {
    const t = blankTask();
    expect([t.kind, t.intervalSeconds, t.cronExpr, t.modelFamily, t.enabled]).toEqual(['interval', 3600, '0 9 * * *', 'standard', true]);
  });

  it.each([
    ['a complete task', {}, []],
    ['an interval of 60 s', { intervalSeconds: 60 }, []],
    ['an interval of 59 s', { intervalSeconds: 59 }, ['interval']],
    ['an interval left empty', { intervalSeconds: NaN }, ['interval']],
    ['cron kind does not check the interval', { kind: 'cron' as const, intervalSeconds: 5 }, []],
    ['a cron expression with steps, ranges and lists', { kind: 'cron' as const, cronExpr: '*/15 8-18 * 1,6 MON-FRI' }, []],
    ['a cron expression of four fields', { kind: 'cron' as const, cronExpr: '0 9 * *' }, ['cron']],
    ['a cron expression of six fields', { kind: 'cron' as const, cronExpr: '0 0 9 * * *' }, ['cron']],
    ['a blank cron expression', { kind: 'cron' as const, cronExpr: '   ' }, ['cron']],
    ['a cron field that is not one', { kind: 'cron' as const, cronExpr: '0 9 * * ;rm' }, ['cron']],
    ['no name, project or prompt', { name: ' ', projectId: '', projectRoot: '', prompt: '\n' }, ['name', 'project', 'prompt']],
  ])('%s', (_name, fields, want) => {
    expect(taskProblems(task(fields))).toEqual(want);
  });
});

describe('scheduled task records', () => {
  it('reads a task, and writes it back without its due times and with the prompt as written', () => {
    const t = toTask({
      id: 't1', name: 'n', schedule_kind: 'cron', interval_seconds: 0, cron_expr: '0 9 * * *', project_id: 'p1',
      project_root: '/srv', user_prompt: '  look ', model_family: 'reasoning', enabled: true,
      next_run_at_unix_ms: 1700000000000, last_run_at_unix_ms: 0,
    });
    expect(t.kind).toBe('cron');
    expect(t.nextRunAt).toBe(1700000000000);
    const wire = taskToWire({ ...t, name: ' n ' });
    expect(wire).toEqual({
      id: 't1', name: 'n', schedule_kind: 'cron', interval_seconds: 0, cron_expr: '0 9 * * *', project_id: 'p1',
      project_root: '/srv', user_prompt: '  look ', model_family: 'reasoning', enabled: true,
    });
    expect(toTask({ schedule_kind: 'daily' }).kind).toBe('interval');
  });

  it.each([
    ['pending', 'pending'],
    ['running', 'running'],
    ['success', 'success'],
    ['failed', 'failed'],
    ['', 'pending'],
    ['cancelled', 'pending'],
  ])('a run with status %j reads as %s', (status, want) => {
    expect(runStatus(toRun({ status }).status)).toBe(want);
  });
});

describe('a run’s outcome', () => {
  it.each([
    ['a success', 'success', '', 'en-US', null],
    ['a success with refused steps', 'success', '1 个步骤被拒绝：需要人工批准，无人值守时不会自动通过', 'en-US', ['scheduled.runs.refused', { count: 1 }, '']],
    ['a crash of the client', 'failed', '客户端在执行期间异常退出（崩溃或被强制结束），本次运行已中止，不会重复执行', 'en-US', ['scheduled.runs.errors.clientCrashed', {}, '客户端在执行期间异常退出（崩溃或被强制结束），本次运行已中止，不会重复执行']],
    ['a start that failed', 'failed', '发起会话失败: agentsvc: storage is unavailable', 'en-US', ['scheduled.runs.errors.startFailed', {}, '发起会话失败: agentsvc: storage is unavailable']],
    ['a completed session without id', 'failed', '会话已完成但未取得服务端会话 id', 'zh-CN', ['scheduled.runs.errors.noServerId', {}, '会话已完成但未取得服务端会话 id']],
    ['the session’s own reason', 'failed', '会话执行出错: model exploded', 'en-US', ['scheduled.runs.errors.sessionError', { reason: 'model exploded' }, '会话执行出错: model exploded']],
    ['the session’s reason with the service’s code word', 'failed', '会话执行出错: internal: model exploded', 'en-US', ['scheduled.runs.errors.sessionError', { reason: 'model exploded' }, '会话执行出错: internal: model exploded']],
    ['an unknown text with code words', 'failed', 'internal: unavailable: the queue is full', 'en-US', ['scheduled.runs.errors.other', { text: 'the queue is full' }, 'internal: unavailable: the queue is full']],
    ['a code word alone stays', 'failed', 'internal:', 'en-US', ['scheduled.runs.errors.other', { text: 'internal:' }, '']],
    ['no reason given', 'failed', '会话执行出错: 未提供错误信息', 'en-US', ['scheduled.runs.errors.sessionErrorNoReason', {}, '会话执行出错: 未提供错误信息']],
    ['the time limit', 'failed', '执行超过 30m0s 上限被中止（会话及其工具已停止）: 等待会话结束被中止: context deadline exceeded', 'en-US', ['scheduled.runs.errors.timeLimit', { limit: '30m0s' }, '执行超过 30m0s 上限被中止（会话及其工具已停止）: 等待会话结束被中止: context deadline exceeded']],
    ['an unexpected end', 'failed', '会话以未预期状态结束: "interrupted"', 'en-US', ['scheduled.runs.errors.unexpectedEnd', { status: 'interrupted' }, '会话以未预期状态结束: "interrupted"']],
    ['an unknown Chinese text in English', 'failed', '服务端说了别的', 'en-US', ['scheduled.runs.errors.unknown', {}, '服务端说了别的']],
    ['an unknown Chinese text in Chinese', 'failed', '服务端说了别的', 'zh-CN', ['scheduled.runs.errors.other', { text: '服务端说了别的' }, '']],
    ['a failure without text', 'failed', '', 'en-US', ['scheduled.runs.errors.unknown', {}, '']],
    ['a run still going', 'running', '', 'en-US', null],
  ] as const)('%s', (_name, status, error, locale, want) => {
    const got = runOutcomeText(status, error, locale);
    expect(got && [got.key, got.params, got.details]).toEqual(want);
  });

  it('every key it gives is in both dictionaries', () => {
    const en = flatten(enUS);
    const zh = flatten(zhCN);
    const keys = ['clientExiting', 'runnerMissing', 'tooMany', 'clientCrashed', 'unrecorded', 'runCrashed', 'timeLimit', 'noProjectRoot', 'noPrompt', 'startFailed', 'noHandle', 'stateUnreadable', 'waitAborted', 'sessionError', 'sessionErrorNoReason', 'cancelled', 'noServerId', 'unexpectedEnd', 'unknown', 'other'];
    for (const k of keys) {
      expect(en.has(`scheduled.runs.errors.${k}`)).toBe(true);
      expect(zh.has(`scheduled.runs.errors.${k}`)).toBe(true);
    }
  });
});
