import type { ReactNode, Ref } from 'react';
import { Alert, AlertTitle, Box, Button, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import type { QuestionDraft } from '../../hooks/session/stream';
import { errorDetails, errorSentence } from '../../hooks/session/errors';
import type { ErrorCard, PendingAuthz, ViewState } from '../../hooks/session/transcript';
import { ApprovalCard } from './ApprovalCard';
import { QuestionCard } from './QuestionCard';
import { MessageView } from './Transcript';

const CARD_TITLES = ['DIAGNOSIS_START_FAILED', 'DIAGNOSIS_RESUME_FAILED', 'LIVE_SESSION_ATTACH_FAILED', 'HISTORY_LOAD_FAILED'];

// What the card says: the failure in the user's words and what to do; the code and the service's
// own text go to the details line.
export function errorCardSentence(t: (key: string, params?: Record<string, unknown>) => string, e: ErrorCard): string {
  if (e.code === 'LIVE_SESSION_ATTACH_FAILED') return t('diagnosis.attachFailed');
  if (e.code === 'HISTORY_LOAD_FAILED') return t('diagnosis.errors.historyLoad');
  if (e.code.startsWith('DIAGNOSIS_')) return errorSentence(t, e.cause ?? '', e.message);
  return errorSentence(t, e.code, e.message);
}

// The conversation as it stands: messages, the questions and the authorization waiting for the
// user, the error card and the turn-limit banner. `endRef` marks its bottom for scrolling.
export function TranscriptPane(props: {
  view: ViewState;
  authz: PendingAuthz | null;
  banner?: ReactNode;
  endRef: Ref<HTMLDivElement>;
  onAnswerQuestion(callId: string, drafts: Record<string, QuestionDraft> | null): void;
  onAnswerAuthz(decision: 'once' | 'session' | 'deny'): void;
  onRetry?: () => void;
}) {
  const { t } = useI18n();
  const { view, authz } = props;
  return (
    <Box sx={{ flex: 1, overflowY: 'auto', minHeight: 0 }} role="log" aria-live="polite" aria-label={t('diagnosis.transcript')} data-testid="transcript">
      {props.banner}
      {view.messages.map((m) => (
        <MessageView key={m.id} message={m} />
      ))}
      {view.questions.map((q) => (
        <QuestionCard key={q.callId} item={q} onAnswer={(drafts) => props.onAnswerQuestion(q.callId, drafts)} />
      ))}
      {authz && <ApprovalCard key={authz.key} item={authz} count={view.authz.length} onAnswer={props.onAnswerAuthz} />}
      {view.error && (
        <Alert
          severity="error"
          data-testid="error-card"
          data-code={view.error.code}
          action={
            props.onRetry ? (
              <Button color="inherit" size="small" onClick={props.onRetry} data-testid="error-retry">
                {t('errors.retry')}
              </Button>
            ) : undefined
          }
        >
          <AlertTitle>{t(`diagnosis.errorCard.${CARD_TITLES.includes(view.error.code) ? view.error.code : 'other'}`)}</AlertTitle>
          {errorCardSentence(t, view.error)}
          <Typography variant="caption" component="p" data-testid="error-details">
            {t('diagnosis.errorCode', { code: errorDetails(view.error.cause || view.error.code, view.error.message) })}
          </Typography>
        </Alert>
      )}
      {view.turnLimit && (
        <Alert severity="warning" data-testid="turn-limit">
          {t('diagnosis.turnLimit')}
        </Alert>
      )}
      <div ref={props.endRef} />
    </Box>
  );
}
