import { describe, expect, it } from 'vitest';
import { classifyError, describeError, type ErrorCategory, normalizeCode, projectErrorKey, suggestsConnectionLoss } from './classify';
import { translatorFor } from '../i18n';
import { cleanErrorText, errorText } from './clean';

describe('error cleaning', () => {
  it.each([
    [new Error('Error: boom'), 'boom'],
    ['Error', ''],
    ['  Error:   spaced  ', 'spaced'],
    ['{"message":"from json","code":5}', 'from json'],
    ['{not json', '{not json'],
    [{ error: 'object error' }, 'object error'],
    [{ detail: 'object detail' }, 'object detail'],
    [{ message: 'Error: nested' }, 'nested'],
    [null, ''],
  ])('%j -> %j', (input, want) => {
    expect(errorText(input)).toBe(want);
  });

  it('keeps a lower-case error word that belongs to the text', () => {
    expect(cleanErrorText('error: nothing stripped')).toBe('error: nothing stripped');
  });
});

describe('normalizeCode', () => {
  it.each([
    ['NotLoggedIn', 'not_logged_in'],
    [' auth-expired ', 'auth_expired'],
    ['CODE_UNAVAILABLE', 'unavailable'],
    ['deadline exceeded', 'deadline_exceeded'],
    ['code2Fa', 'code2_fa'],
    [undefined, ''],
  ])('%j -> %j', (input, want) => {
    expect(normalizeCode(input)).toBe(want);
  });
});

describe('classifyError by code', () => {
  it.each([
    ['not_logged_in', 'auth_required'],
    ['authExpired', 'auth_expired'],
    ['invalid_refresh_token', 'auth_expired'],
    ['connection_failed', 'network_unreachable'],
    ['server_unavailable', 'server_unavailable'],
    ['history_load_failed', 'server_error'],
    ['live_session_attach_failed', 'session_inactive'],
    ['read_failed', 'not_found'],
    ['invalid_argument', 'invalid_input'],
    ['Unauthenticated', 'auth_required'],
    ['NOT_FOUND', 'not_found'],
    ['failed_precondition', 'precondition_failed'],
    ['already_exists', 'already_exists'],
    ['resource-exhausted', 'quota_exhausted'],
    ['deadline_exceeded', 'network_timeout'],
    ['permission_denied', 'permission_denied'],
    ['canceled', 'cancelled'],
    ['cancelled', 'cancelled'],
  ])('code %s -> %s, whatever the text says', (code, category) => {
    expect(classifyError(new Error('connection refused'), code).category).toBe(category);
  });

  it('reads the code from the error object', () => {
    expect(classifyError({ message: 'x', errorCode: 'not_logged_in' }).category).toBe('auth_required');
    expect(classifyError({ message: 'x', status: 'permission_denied' }).category).toBe('permission_denied');
  });

  it.each([
    ['internal', 'no phrase here', 'server_error'],
    ['unavailable', 'no phrase here', 'server_unavailable'],
    ['internal', 'record not found', 'not_found'],
    ['unavailable', 'dial tcp 127.0.0.1:1', 'network_unreachable'],
  ])('%s is only a fallback: %j -> %s', (code, text, category) => {
    expect(classifyError(new Error(text), code).category).toBe(category);
  });
});

describe('classifyError by phrase', () => {
  it.each([
    ['clipboard attachment exceeds the limit', 'attachment_too_large'],
    ['size exceeds 10485760 bytes', 'attachment_too_large'],
    ['File too large', 'attachment_too_large'],
    ['agentsvc: no active session to cancel', 'session_inactive'],
    ['session is not active', 'session_inactive'],
    ['session closed', 'session_inactive'],
    ['session is ended', 'session_inactive'],
    ['reached max turns', 'turn_limit_reached'],
    ['maximum iterations hit', 'turn_limit_reached'],
    ['max_rounds exceeded', 'turn_limit_reached'],
    ['turn limit', 'turn_limit_reached'],
    ['lookup api: no such host', 'network_unreachable'],
    ['getaddrinfo ENOTFOUND api', 'network_unreachable'],
    ['Name or service not known', 'network_unreachable'],
    ['dns lookup failed', 'network_unreachable'],
    ['ECONNREFUSED 127.0.0.1:443', 'network_unreachable'],
    ['cannot connect to server', 'network_unreachable'],
    ['read: connection reset by peer', 'network_interrupted'],
    ['write: broken pipe', 'network_interrupted'],
    ['socket hang up', 'network_interrupted'],
    ['unexpected EOF', 'network_interrupted'],
    ['context deadline exceeded', 'network_timeout'],
    ['request timed out', 'network_timeout'],
    ['ETIMEDOUT', 'network_timeout'],
    ['access token expired', 'auth_expired'],
    ['token is invalid', 'auth_expired'],
    ['refresh token rejected', 'auth_expired'],
    ['HTTP 401', 'auth_expired'],
    ['authsvc: not logged in', 'auth_required'],
    ['no credentials stored', 'auth_required'],
    ['Forbidden', 'permission_denied'],
    ['open /x: permission denied', 'permission_denied'],
    ['HTTP 403', 'permission_denied'],
    ['rate limit reached', 'quota_exhausted'],
    ['insufficient credit', 'quota_exhausted'],
    ['HTTP 429', 'quota_exhausted'],
    ['workspace not found', 'not_found'],
    ['open a: no such file or directory', 'not_found'],
    ['HTTP 404', 'not_found'],
    ['already exists', 'already_exists'],
    ['duplicate key', 'already_exists'],
    ['operation aborted', 'cancelled'],
    ['Service Unavailable', 'server_unavailable'],
    ['HTTP 503', 'server_unavailable'],
    ['internal server error', 'server_error'],
    ['goroutine panic', 'server_error'],
    ['invalid value for field', 'invalid_input'],
    ['validation failed', 'invalid_input'],
    ['HTTP 400', 'invalid_input'],
  ])('%j -> %s', (text, category) => {
    expect(classifyError(new Error(text)).category).toBe(category);
  });

  // Texts that match several rules: the earlier rule wins.
  it.each([
    ['dial tcp 10.0.0.1:443: i/o timeout', 'network_unreachable'],
    ['connect: connection refused after timeout', 'network_unreachable'],
    ['session closed: connection reset', 'session_inactive'],
    ['attachment too large: 413 forbidden', 'attachment_too_large'],
    ['stream closed: deadline exceeded', 'network_interrupted'],
    ['refresh token not found', 'auth_expired'],
    ['not logged in: permission denied', 'auth_required'],
    ['quota not found', 'quota_exhausted'],
    ['upload canceled: service unavailable', 'cancelled'],
  ])('order: %j -> %s', (text, category) => {
    expect(classifyError(new Error(text)).category).toBe(category);
  });

  it.each([
    ['port 54013 is busy', 'unknown'],
    ['thereof', 'unknown'],
  ])('numbers and short words match whole: %j -> %s', (text, category) => {
    expect(classifyError(new Error(text)).category).toBe(category);
  });
});

describe('classifyError leading word', () => {
  it.each([
    ['not_found: x', 'not_found'],
    ['unavailable: backend', 'server_unavailable'],
    ['Internal: boom', 'server_error'],
    ['read_failed: y', 'not_found'],
    ['storage: something odd', 'unknown'],
    ['', 'unknown'],
  ])('%j -> %s', (text, category) => {
    expect(classifyError(new Error(text)).category).toBe(category);
  });
});

describe('classified result', () => {
  it.each([
    ['network_timeout', true],
    ['unknown', true],
    ['cancelled', true],
    ['session_inactive', true],
    ['auth_required', false],
    ['quota_exhausted', false],
    ['precondition_failed', false],
  ])('%s retryable=%s', (category, retryable) => {
    const c = classifyError(new Error('x'), category === 'unknown' ? undefined : codeFor(category));
    expect(c.category).toBe(category);
    expect(c.retryable).toBe(retryable);
    expect(c.titleKey).toBe(`errors.${category}.title`);
    expect(c.actionKey).toBe(`errors.${category}.action`);
  });

  it('keeps the cleaned message', () => {
    expect(classifyError(new Error('Error: authsvc: not logged in')).message).toBe('authsvc: not logged in');
  });
});

function codeFor(category: string): string {
  const codes: Record<string, string> = {
    network_timeout: 'deadline_exceeded',
    cancelled: 'canceled',
    session_inactive: 'live_session_attach_failed',
    auth_required: 'not_logged_in',
    quota_exhausted: 'resource_exhausted',
    precondition_failed: 'failed_precondition',
  };
  return codes[category];
}

describe('projectErrorKey', () => {
  it.each([
    ['project root must not be inside the client install directory or update cache', 'errors.project.insideInstallDir'],
    ['project root must be real path, not symlink', 'errors.project.symlink'],
    ['path does not exist: stat /x', 'errors.project.pathMissing'],
    ['add project: UNIQUE constraint failed: projects.path', 'errors.project.alreadyAdded'],
    ['something else', null],
  ])('%j -> %s', (text, key) => {
    expect(projectErrorKey(new Error(text))).toBe(key);
  });
});

describe('describeError', () => {
  const en = translatorFor('en-US');
  const zh = translatorFor('zh-CN');
  it.each([
    [
      en,
      'historysvc: list sessions: dial tcp 127.0.0.1:8876: connect: connection refused',
      {},
      'Cannot reach the server. Check your network connection, then retry.',
      true,
    ],
    [zh, 'knowledgesvc: list entries: context deadline exceeded', {}, '请求超时：网络或服务器响应较慢，请重试。', true],
    [
      en,
      'storage: set custom path: something odd',
      {},
      'Something went wrong. Please retry. If it keeps failing, review the technical details for troubleshooting.',
      true,
    ],
    [en, 'projectsvc: get project: not found', {}, 'Not found. The item no longer exists. Refresh and try again.', false],
    [en, 'add project: UNIQUE constraint failed: projects.path', { project: true }, 'This folder has already been added.', false],
    [zh, 'add project: path does not exist: /x', { project: true }, '所选文件夹不存在。', false],
  ])('%#: %s', (t, text, options, sentence, retryable) => {
    const d = describeError(t, new Error(`Error: ${text}`), options);
    expect(d.sentence).toBe(sentence);
    expect(d.retryable).toBe(retryable);
    // The raw words are kept for the details, never in the sentence.
    expect(d.details).toBe(text);
  });

  it('asks for a connection check only where the service may be out of reach', () => {
    const suspects: ErrorCategory[] = ['network_timeout', 'network_unreachable', 'network_interrupted', 'server_unavailable', 'unknown'];
    const others: ErrorCategory[] = ['auth_required', 'not_found', 'invalid_input', 'session_inactive', 'cancelled'];
    for (const c of [...others, ...suspects]) {
      expect(suggestsConnectionLoss(c), c).toBe(suspects.includes(c));
    }
  });
});
