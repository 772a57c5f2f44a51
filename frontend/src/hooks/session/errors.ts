// The sentence, in the user's language, for an error a session reports: what happened and what
// to do. The code and the service's own words stay for a details line.
import { dangerReasonInEnglish } from './dangerWords';
import { classifyError } from '../../errors/classify';
import { mcpServerOf } from '../../services/mcp';

type T = (key: string, params?: Record<string, unknown>) => string;

// Exact codes first, then whole domains; the keys live under "diagnosis.errors".
const BY_CODE: Record<string, string> = {
  HANDSHAKE_FAILED: 'handshake',
  'AGENT:STREAM_BROKEN': 'streamBroken',
  'AGENT:COMPACT_FAILED': 'compactFailed',
  'AGENT:CONTEXT_TOO_LONG_COMPACT_FAILED': 'contextTooLong',
  'AGENT:CONTEXT_TOO_LONG_NO_BOUNDARY': 'contextTooLong',
  'AGENT:CONTEXT_TOO_LONG_RECOVERY_EXHAUSTED': 'contextTooLong',
  'AGENT:CONTEXT_TOO_LONG_STALLED': 'contextTooLong',
  'AGENT:MAX_CONTEXT': 'contextTooLong',
  'AGENT:PROTOCOL_ERROR': 'protocol',
  'AUTH:ACCOUNT_DISABLED': 'account',
  'AUTH:DEVICE_REVOKED': 'account',
  'AUTH:EMAIL_NOT_VERIFIED': 'account',
  'AUTH:PERMISSION_DENIED': 'account',
  'BILLING:INSUFFICIENT_CREDIT': 'credit',
  'PROVIDER:REQUEST_TIMEOUT': 'providerTimeout',
  'SERVER:UNAVAILABLE': 'serverUnavailable',
  'SESSION:MAX_TURNS_REACHED': 'maxTurns',
  'SESSION:NOT_FOUND': 'sessionNotFound',
  'SESSION:TIMEOUT': 'sessionTimeout',
  'SESSION:RATE_LIMITED': 'rateLimit',
  'REDEMPTION:RATE_LIMITED': 'rateLimit',
  'USER_GROUP:DAILY_LIMIT_EXCEEDED': 'dailyLimit',
  'USER_GROUP:MAX_SESSIONS_EXCEEDED': 'maxSessions',
  REPLAY_DETECTED: 'integrity',
  SIGNATURE_INVALID: 'integrity',
  NO_SERVER_URL: 'auth',
  AUTH_SERVICE_MISSING: 'auth',
  AUTH_REFRESH_FAILED: 'auth',
  AUTH_TOKEN_MISSING: 'auth',
  PROJECT_ROOT_REJECTED: 'projectRejected',
  SESSION_TEMP_DIR_UNAVAILABLE: 'tempDir',
  HISTORY_LOAD_FAILED: 'historyLoad',
  LIVE_SESSION_ATTACH_FAILED: 'attach',
  // Tool results.
  TOOL_UNSUPPORTED: 'toolUnsupported',
  'TOOL:UNSUPPORTED': 'toolUnsupported',
  TOOL_CANCELED: 'toolCanceled',
  'TOOL:USER_DENIED': 'toolDenied',
  'TOOL:EXECUTION_FAILED': 'toolFailed',
  'TOOL:PATH_TRAVERSAL': 'toolOutside',
  PATH_OUT_OF_BOUNDS: 'toolOutside',
  'TOOL:PERMISSION_DENIED': 'toolPermission',
  PERMISSION_DENIED: 'toolPermission',
  'TOOL:SENSITIVE_FILE': 'toolSensitive',
  SENSITIVE_FILE: 'toolSensitive',
  FILE_NOT_FOUND: 'toolNotFound',
  INVALID_ARGUMENT: 'toolArguments',
  BINARY_FILE: 'toolBinary',
  PATCH_FAILED: 'toolPatch',
  'TOOL:IDEMPOTENCY': 'toolRepeat',
  'TOOL:IDEMPOTENCY_PENDING': 'toolRepeat',
  MCP_NOT_CONNECTED: 'mcpNotConnected',
  MCP_CALL_FAILED: 'mcpCallFailed',
};

const BY_DOMAIN: Record<string, string> = {
  AUTH: 'auth',
  BILLING: 'billing',
  PROVIDER: 'provider',
  RATE_LIMIT: 'rateLimit',
  SERVER: 'server',
  SESSION: 'sessionEnded',
  USER_GROUP: 'account',
  VALIDATION: 'validation',
  REDEMPTION: 'validation',
};

// The key under "diagnosis.errors" for a code, or null when the code says too little and the
// message must decide (an unknown code, or none).
export function errorKey(code: string, message: string): string | null {
  const c = code.trim();
  const exact = BY_CODE[c];
  // A refused start or a broken stream may carry the service's reason: credit used up, a rate
  // limit, a sign-in that no longer holds, a service or a network out of reach.
  if (exact === 'streamBroken' || exact === 'handshake') {
    const category = classifyError(message).category;
    if (category === 'quota_exhausted') return /credit/i.test(message) ? 'credit' : 'rateLimit';
    if (category === 'auth_required' || category === 'auth_expired') return 'auth';
    // A start that could not reach the service; a broken stream says that it broke.
    if (exact === 'handshake' && category === 'server_unavailable') return 'serverUnavailable';
    if (exact === 'handshake' && category.startsWith('network_')) return 'network';
  }
  if (exact) return exact;
  // A program that could not be started because it is not on this computer.
  if (/\bstart\b[^\n]*: no such file or directory|executable file not found|command not found/i.test(message)) return 'programNotFound';
  const domain = c.includes(':') ? c.slice(0, c.indexOf(':')) : '';
  if (BY_DOMAIN[domain]) return BY_DOMAIN[domain];
  if (/insufficient[\s_-]*credit/i.test(message)) return 'credit';
  return null;
}

// What happened and what to do, in the user's language.
// `tool` names the call's tool, for the sentences that name its server.
export function errorSentence(t: T, code: string, message: string, tool = ''): string {
  const key = errorKey(code, message);
  if (key) return t(`diagnosis.errors.${key}`, { server: mcpServerOf(tool) });
  const c = classifyError(message || code);
  return t('errors.sentence', { title: t(c.titleKey), action: t(c.actionKey) });
}

// The code and the words behind a sentence, for the details line.
export function errorDetails(code: string, message: string): string {
  return [code.trim(), message.trim()].filter(Boolean).join(' · ');
}

const CJK = /[\u3400-\u9fff]/;

// A reason written in both languages ("English / 中文", as the default blacklist has them) in the
// user's language alone; the safety check's own reasons (Chinese) in English too; any other text
// as it stands.
export function inLanguage(reason: string, locale: string): string {
  // Read first: its findings may hold " / " of their own ("git checkout -- / git restore").
  const danger = dangerReasonInEnglish(reason);
  if (danger !== null) return locale.startsWith('zh') ? reason.trim() : danger;
  const parts = reason.split(' / ');
  if (parts.length !== 2) return reason;
  const [first, second] = parts.map((p) => p.trim());
  if (CJK.test(first) === CJK.test(second)) return reason;
  const zh = CJK.test(first) ? first : second;
  const other = CJK.test(first) ? second : first;
  return locale.startsWith('zh') ? zh : other;
}

// A checker's reason on a line of its own when it reads in the user's language; one written
// only in Chinese goes to the details of an English view, where the sentence says what happened.
export function reasonLine(reason: string, locale: string): { line: string; details: string } {
  const text = inLanguage(reason, locale);
  if (!locale.startsWith('zh') && CJK.test(text)) return { line: '', details: text };
  return { line: text, details: '' };
}
