import { describe, expect, it } from 'vitest';
import { toStatus } from '../../services/updater';
import {
  ERRORS,
  REASONS,
  STAGES,
  STATES,
  appliesItself,
  checkFailureKey,
  errorKey,
  formatBytes,
  isDevelopmentBuild,
  offersUpdate,
  percentOf,
  refusalReason,
  stateKey,
  withoutUpdateKey,
} from './aboutModel';
import { translatorFor } from '../../i18n';

const status = (over: Record<string, unknown>) => toStatus({ currentVersion: '1.0.0', state: 'idle', ...over });

describe('the About section', () => {
  it.each([
    ['', true],
    ['dev', true],
    [' DEV ', true],
    ['0.0.0', true],
    ['1.0.0', false],
    ['0.9.0+patch.1', false],
  ])('version %j is a development build: %s', (v, want) => {
    expect(isDevelopmentBuild(v)).toBe(want);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [10 * 1024, '10 KiB'],
    [5.25 * 1024 ** 2, '5.2 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
    [2048 * 1024 ** 4, '2048 TiB'],
  ])('%d bytes read %s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });

  it('shows the stage as the state while downloading, and unknown words as idle', () => {
    expect(stateKey(status({ state: 'downloading', progressStage: 'scanning' }))).toBe('settings.about.stages.scanning');
    expect(stateKey(status({ state: 'downloading', progressStage: 'odd' }))).toBe('settings.about.states.downloading');
    expect(stateKey(status({ state: 'manual-update-required' }))).toBe('settings.about.states.update-available');
    expect(stateKey(status({ state: 'whatever' }))).toBe('settings.about.states.idle');
  });

  it('shows a percentage only when the total or the percentage is known', () => {
    expect(percentOf(status({ progressCurrent: 5 }))).toBeNull();
    expect(percentOf(status({ progressCurrent: 25, progressTotal: 100 }))).toBe(25);
    expect(percentOf(status({ progressPercent: 40 }))).toBe(40);
    expect(percentOf(status({ progressCurrent: 150, progressTotal: 100 }))).toBe(100);
  });

  it('tells a restart by itself from one the user must select', () => {
    const on = { autoDownload: true, autoRestartWhenIdle: true, skippedVersion: '' };
    const ready = { state: 'ready', ready: true, canAutoApply: true };
    expect(appliesItself(status({ ...ready, autoApplyBlockedReason: 'user_active' }), on)).toBe(true);
    expect(appliesItself(status({ ...ready, autoApplyBlockedReason: 'server_auto_restart_disabled' }), on)).toBe(false);
    expect(appliesItself(status(ready), { ...on, autoRestartWhenIdle: false })).toBe(false);
    expect(appliesItself(status({ ...ready, canAutoApply: false }), on)).toBe(false);
  });

  it('offers the next step after a check that found a version', () => {
    expect(offersUpdate(status({ state: 'update-available', targetVersion: '1.0.1' }))).toBe(true);
    expect(offersUpdate(status({ state: 'ready', targetVersion: '1.0.1' }))).toBe(true);
    expect(offersUpdate(status({ state: 'ready', targetVersion: '' }))).toBe(false);
    expect(offersUpdate(status({ state: 'up-to-date', targetVersion: '1.0.0' }))).toBe(false);
  });

  it('reads the reason of a refusal and maps error codes', () => {
    expect(refusalReason(new Error('updatersvc: restart blocked: diagnosis_session_running'))).toBe('diagnosis_session_running');
    expect(refusalReason('updatersvc: update cannot be applied: installation_directory_not_writable')).toBe('installation_directory_not_writable');
    expect(refusalReason(new Error('updatersvc: restart blocked: made_up'))).toBeNull();
    expect(errorKey('')).toBeNull();
    expect(errorKey('update_check_failed')).toBe('settings.about.errors.update_check_failed');
    expect(errorKey('odd')).toBe('settings.about.errors.update_failed');
  });

  it('has a sentence for every state, stage, reason and error in both languages', () => {
    const keys = [
      ...STATES.map((s) => `settings.about.states.${s}`),
      ...STAGES.map((s) => `settings.about.stages.${s}`),
      ...REASONS.map((s) => `settings.about.reasons.${s}`),
      ...ERRORS.map((s) => `settings.about.errors.${s}`),
    ];
    for (const locale of ['en-US', 'zh-CN'] as const) {
      const t = translatorFor(locale);
      for (const k of keys) expect(t(k), `${locale} ${k}`).not.toBe(k);
    }
  });
});

describe('a failed check', () => {
  it.each([
    ['updatersvc: fetch update directive: unimplemented: no update directive', 'notOffered'],
    ['updatersvc: fetch update directive: dial tcp 127.0.0.1:1: connection refused', 'unreachable'],
    ['updatersvc: fetch update directive: unavailable: service unavailable', 'unreachable'],
    ['updatersvc: fetch update directive: context deadline exceeded', 'unreachable'],
    ['updatersvc: not logged in', 'signedOut'],
    ['updatersvc: fetch update directive: internal: internal error', 'server'],
  ])('%s reads as %s', (text, key) => {
    expect(checkFailureKey(new Error(text))).toBe(`settings.about.checkFailed.${key}`);
  });

  it('without a known cause says what the status says', () => {
    expect(checkFailureKey(new Error('something odd'))).toBe('settings.about.errors.update_check_failed');
  });

  it('every cause has its sentence in both languages', () => {
    for (const locale of ['en-US', 'zh-CN'] as const) {
      const t = translatorFor(locale);
      for (const k of ['notOffered', 'unreachable', 'signedOut', 'server', 'cancelled']) {
        expect(t(`settings.about.checkFailed.${k}`)).not.toMatch(/^settings\./);
      }
    }
  });

  it('knows a build without an update key', () => {
    expect(withoutUpdateKey(status({ state: 'disabled', autoApplyBlockedReason: 'updater_not_configured' }))).toBe(true);
    expect(withoutUpdateKey(status({ state: 'idle' }))).toBe(false);
  });
});
