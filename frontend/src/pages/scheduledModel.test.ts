import { describe, expect, it } from 'vitest';
import { blankTask, runStatus, taskProblems } from './scheduledModel';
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
