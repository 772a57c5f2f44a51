import type { ReactNode, Ref } from 'react';
import { Alert, Box, Button } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import type { QuestionDraft } from '../../hooks/session/stream';
import type { PendingAuthz, ViewState } from '../../hooks/session/transcript';
import { ApprovalCard } from './ApprovalCard';
import { QuestionCard } from './QuestionCard';
import { MessageView } from './Transcript';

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
          action={
            props.onRetry ? (
              <Button color="inherit" size="small" onClick={props.onRetry}>
                {t('errors.retry')}
              </Button>
            ) : undefined
          }
        >
          <strong>{view.error.code}</strong> {view.error.message}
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
