import { errorText } from './clean';

export type ErrorCategory =
  | 'network_timeout'
  | 'network_unreachable'
  | 'network_interrupted'
  | 'session_inactive'
  | 'cancelled'
  | 'server_error'
  | 'server_unavailable'
  | 'unknown'
  | 'auth_required'
  | 'auth_expired'
  | 'permission_denied'
  | 'not_found'
  | 'already_exists'
  | 'invalid_input'
  | 'attachment_too_large'
  | 'quota_exhausted'
  | 'turn_limit_reached'
  | 'precondition_failed';

export interface ClassifiedError {
  category: ErrorCategory;
  code: string;
  message: string;
  retryable: boolean;
  // Dictionary keys; notices insert the action as "{{action}}".
  titleKey: string;
  actionKey: string;
}

const RETRYABLE = new Set<ErrorCategory>([
  'network_timeout',
  'network_unreachable',
  'network_interrupted',
  'session_inactive',
  'cancelled',
  'server_error',
  'server_unavailable',
  'unknown',
]);

const CLIENT_CODES: Record<string, ErrorCategory> = {
  not_logged_in: 'auth_required',
  auth_expired: 'auth_expired',
  invalid_refresh_token: 'auth_expired',
  connection_failed: 'network_unreachable',
  server_unavailable: 'server_unavailable',
  history_load_failed: 'server_error',
  live_session_attach_failed: 'session_inactive',
  read_failed: 'not_found',
};

const RPC_CODES: Record<string, ErrorCategory> = {
  invalid_argument: 'invalid_input',
  unauthenticated: 'auth_required',
  not_found: 'not_found',
  failed_precondition: 'precondition_failed',
  already_exists: 'already_exists',
  resource_exhausted: 'quota_exhausted',
  deadline_exceeded: 'network_timeout',
  permission_denied: 'permission_denied',
  canceled: 'cancelled',
  cancelled: 'cancelled',
};

// Too vague to decide on their own: used only when no phrase matched.
const RPC_FALLBACK: Record<string, ErrorCategory> = {
  internal: 'server_error',
  unavailable: 'server_unavailable',
};

// Order matters: the first match decides.
const PHRASES: Array<[RegExp, ErrorCategory]> = [
  [/clipboard attachment exceeds|exceeds 10485760|attachment too large|file too large/, 'attachment_too_large'],
  [/no active session|session\s+(?:is\s+)?(?:not active|closed|ended)/, 'session_inactive'],
  [/\bmax(?:imum)?[\s_-]*(?:turns?|iterations?|rounds?)\b|turn limit/, 'turn_limit_reached'],
  [/no such host|getaddrinfo|\bdns\b|name (?:or service )?not known|enotfound/, 'network_unreachable'],
  [/connection refused|econnrefused|cannot connect|connect: |dial tcp/, 'network_unreachable'],
  [/connection reset|econnreset|broken pipe|\bepipe\b|socket hang up|stream closed|\beof\b/, 'network_interrupted'],
  [/deadline exceeded|context deadline|etimedout|timeout|timed out/, 'network_timeout'],
  [/token[\s_-]*(?:is[\s_-]*)?(?:expired|invalid)|refresh token|unauthorized|\b401\b/, 'auth_expired'],
  [/not logged in|no credentials|login required|unauthenticated/, 'auth_required'],
  [/permission denied|forbidden|access denied|\b403\b/, 'permission_denied'],
  [/quota|rate limit|too many requests|\b429\b|insufficient credit|resource exhausted/, 'quota_exhausted'],
  [/not found|does not exist|no such (?:file|directory)|enoent|\b404\b/, 'not_found'],
  [/already exists|duplicate|eexist/, 'already_exists'],
  [/canceled|cancelled|aborted/, 'cancelled'],
  [/service unavailable|\b503\b|server unavailable/, 'server_unavailable'],
  [/internal (?:server )?error|\b500\b|panic/, 'server_error'],
  [/invalid argument|invalid (?:input|value|format)|validation failed|\b400\b/, 'invalid_input'],
];

export function normalizeCode(code: unknown): string {
  if (code === undefined || code === null) return '';
  return String(code)
    .trim()
    .replace(/([a-z0-9])([A-Z])/g, '$1_$2')
    .toLowerCase()
    .replace(/[\s-]+/g, '_')
    .replace(/^code_/, '');
}

function codeOf(err: unknown): unknown {
  if (err && typeof err === 'object') {
    const rec = err as Record<string, unknown>;
    for (const key of ['code', 'errorCode', 'status']) {
      if (rec[key] !== undefined && rec[key] !== null && rec[key] !== '') return rec[key];
    }
  }
  return undefined;
}

function result(category: ErrorCategory, code: string, message: string): ClassifiedError {
  return {
    category,
    code,
    message,
    retryable: RETRYABLE.has(category),
    titleKey: `errors.${category}.title`,
    actionKey: `errors.${category}.action`,
  };
}

export function classifyError(err: unknown, code?: string): ClassifiedError {
  const message = errorText(err);
  const normalized = normalizeCode(code ?? codeOf(err));

  if (normalized) {
    const decided = CLIENT_CODES[normalized] ?? RPC_CODES[normalized];
    if (decided) return result(decided, normalized, message);
  }

  const lower = message.toLowerCase();
  for (const [pattern, category] of PHRASES) {
    if (pattern.test(lower)) return result(category, normalized, message);
  }

  const fallback = normalized ? RPC_FALLBACK[normalized] : undefined;
  if (fallback) return result(fallback, normalized, message);

  const leading = /^\s*([A-Za-z][\w-]*)\s*:/.exec(message);
  if (leading) {
    const word = normalizeCode(leading[1]);
    const found = RPC_CODES[word] ?? RPC_FALLBACK[word] ?? CLIENT_CODES[word];
    if (found) return result(found, normalized || word, message);
  }
  return result('unknown', normalized, message);
}

// Registering a project fails with a few texts that deserve their own sentence.
const PROJECT_ERRORS: Array<[string, string]> = [
  ['must not be inside the client install directory', 'errors.project.insideInstallDir'],
  ['must be real path, not symlink', 'errors.project.symlink'],
  ['path is not a directory', 'errors.project.notDirectory'],
  ['path does not exist', 'errors.project.pathMissing'],
  ['project name required', 'errors.project.nameRequired'],
  ['project path required', 'errors.project.pathRequired'],
  ['UNIQUE constraint failed', 'errors.project.alreadyAdded'],
];

export function projectErrorKey(err: unknown): string | null {
  const text = errorText(err);
  for (const [phrase, key] of PROJECT_ERRORS) {
    if (text.includes(phrase)) return key;
  }
  return null;
}

export interface NoticeOptions {
  // The call registered a project: its known failures get their own sentence.
  project?: boolean;
}

export interface ErrorDescription {
  // What happened and what to do, in the user's language.
  sentence: string;
  // The error's own words, for troubleshooting; shown only when asked for.
  details: string;
  retryable: boolean;
  category: ErrorCategory;
}

// How a failed call is told to the user: never the raw text of the service or of the client's
// packages (English, with internal prefixes), but the category's title and advice.
export function describeError(
  t: (key: string, params?: Record<string, unknown>) => string,
  err: unknown,
  options: NoticeOptions = {},
): ErrorDescription {
  const c = classifyError(err);
  const key = options.project ? projectErrorKey(err) : null;
  const sentence = key ? t(key) : t('errors.sentence', { title: t(c.titleKey), action: t(c.actionKey) });
  return { sentence, details: c.message, retryable: !key && c.retryable, category: c.category };
}

// Failures that may mean the service (or, in a browser tab, the client) is out of reach: the
// connection is checked at once rather than at the next periodic check.
const CONNECTION_SUSPECTS = new Set<ErrorCategory>([
  'network_timeout',
  'network_unreachable',
  'network_interrupted',
  'server_unavailable',
  'unknown',
]);

export function suggestsConnectionLoss(category: ErrorCategory): boolean {
  return CONNECTION_SUSPECTS.has(category);
}

// A refused refresh token has already cleared the stored sign-in (the service's terminal
// classes), so it reads as signed out: showing "server unreachable" would leave the user stuck.
const TERMINAL_CLASSES = ['not_logged_in', 'auth_expired', 'invalid_refresh_token'];
const SIGNED_OUT_PHRASES = [
  'not logged in',
  'session_invalid',
  'session_expired',
  ...TERMINAL_CLASSES,
  // How a refused refresh reads when it comes back as an error rather than a class.
  'no refresh token',
  'refresh token required',
  'refresh: unauthenticated',
];

// What a connection check means for the sign-in state.
export function connectionOutcome(res: { connected: boolean; error: string }): 'connected' | 'signed_out' | 'disconnected' {
  if (res.connected) return 'connected';
  if (TERMINAL_CLASSES.includes(res.error)) return 'signed_out';
  return 'disconnected';
}

// Whether a failed sign-in refresh means the user is signed out rather than cut off.
export function isSignedOutError(err: unknown): boolean {
  const t = errorText(err).toLowerCase();
  return SIGNED_OUT_PHRASES.some((p) => t.includes(p));
}
