import { useEffect, useId, useRef, type ReactNode } from 'react';
import { Box, Button, Chip, Paper, Stack, Typography } from '@mui/material';
import { alpha } from '@mui/material/styles';
import { useI18n } from '../../frame/appearance';
import { approvalFacts, HIDDEN, neutralised, type ApprovalFacts, type DiffLine } from '../../hooks/session/approval';
import { reasonLine } from '../../hooks/session/errors';
import type { PendingAuthz } from '../../hooks/session/transcript';
import { Markdown } from '../Markdown';
import { say, toolTitle } from './Transcript';

// A card that appears takes the focus, unless the user is in the middle of typing.
function mayTakeFocus(): boolean {
  const a = document.activeElement;
  return !((a instanceof HTMLInputElement || a instanceof HTMLTextAreaElement) && a.value !== '');
}

// A card that asks the user: a region named by its heading, focused when it appears while it
// asks, so that a keyboard user is at its controls at once.
export function AskingCard(props: {
  asking: boolean;
  testId: string;
  callId: string;
  kind?: string;
  warn?: boolean;
  children(headingId: string): ReactNode;
}) {
  const card = useRef<HTMLDivElement>(null);
  const headingId = useId();
  useEffect(() => {
    if (props.asking && mayTakeFocus()) card.current?.focus();
    // Only when it appears.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <Paper
      ref={card}
      variant="outlined"
      role="region"
      aria-labelledby={headingId}
      tabIndex={-1}
      data-testid={props.testId}
      data-call-id={props.callId}
      data-kind={props.kind}
      sx={{ p: 2, my: 1, borderColor: props.warn ? 'warning.main' : undefined, '&:focus-visible': { outline: 2, outlineColor: 'primary.main' } }}
    >
      {props.children(headingId)}
    </Paper>
  );
}

const mono = { fontFamily: 'monospace', fontSize: 13, overflowWrap: 'anywhere' } as const;

function ChangeView({ lines, label }: { lines: DiffLine[]; label: string }) {
  const { t } = useI18n();
  return (
    <Box
      component="pre"
      role="group"
      aria-label={label}
      data-testid="authz-change"
      sx={{ ...mono, whiteSpace: 'pre-wrap', maxHeight: 320, overflow: 'auto', m: 0, p: 1, bgcolor: 'action.hover', borderRadius: 1 }}
    >
      {lines.map((l, i) =>
        l.op === 'skip' ? (
          <Box key={i} component="span" sx={{ display: 'block', color: 'text.secondary' }}>
            {t('diagnosis.approval.unchanged', { count: l.count })}
          </Box>
        ) : l.op === ' ' ? (
          <Box key={i} component="span" sx={{ display: 'block' }}>{`  ${l.text}`}</Box>
        ) : (
          <Box
            key={i}
            component={l.op === '+' ? 'ins' : 'del'}
            sx={{
              display: 'block',
              textDecoration: 'none',
              bgcolor: (theme) => alpha(l.op === '+' ? theme.palette.success.main : theme.palette.error.main, 0.14),
            }}
          >
            {`${l.op} ${l.text}`}
          </Box>
        ),
      )}
    </Box>
  );
}

function Target({ facts }: { facts: ApprovalFacts }) {
  const { t } = useI18n();
  const rows: Array<[string, string]> = [];
  if (facts.path && ['write', 'edit', 'patch', 'delete'].includes(facts.kind)) rows.push([t('diagnosis.approval.file'), facts.path]);
  if (facts.command) rows.push([t(facts.kind === 'terminal' && facts.terminalAction === 'write' ? 'diagnosis.approval.typed' : 'diagnosis.approval.command'), facts.command]);
  if (facts.browser) {
    if (facts.browser.url) rows.push([t('diagnosis.approval.url'), facts.browser.url]);
    if (facts.browser.selector) rows.push([t('diagnosis.approval.selector'), facts.browser.selector]);
    if (facts.browser.value) rows.push([t('diagnosis.approval.value'), facts.browser.value]);
  }
  if (facts.screenTarget) rows.push([t('diagnosis.approval.window'), facts.screenTarget]);
  for (const [k, v] of facts.args) rows.push([k, v === HIDDEN ? t('diagnosis.approval.hidden') : v]);
  if (rows.length === 0) return null;
  return (
    <Box component="dl" sx={{ display: 'grid', gridTemplateColumns: 'auto 1fr', columnGap: 2, rowGap: 0.5, my: 1 }} data-testid="authz-target">
      {rows.map(([k, v], i) => (
        <Box key={i} sx={{ display: 'contents' }}>
          <Typography component="dt" variant="body2" color="text.secondary">
            {k}
          </Typography>
          <Typography component="dd" sx={{ ...mono, m: 0 }}>
            {neutralised(v)}
          </Typography>
        </Box>
      ))}
    </Box>
  );
}

// Why the safety check wants the user: its reason beside the sentence, or behind "Details" when
// it is not written in the user's language.
function DangerNote({ reason }: { reason: string }) {
  const { t, locale } = useI18n();
  const r = reasonLine(reason, locale);
  return (
    <Box sx={{ mt: 1 }} data-testid="authz-danger">
      <Typography variant="body2" component="p">
        {t('diagnosis.approval.danger')}
      </Typography>
      {r.line && (
        <Typography variant="body2" component="p" color="text.secondary">
          {t('diagnosis.refused.reasonLine', { reason: r.line })}
        </Typography>
      )}
      {r.details && (
        <Box component="details" sx={{ color: 'text.secondary', typography: 'body2' }}>
          <Box component="summary" sx={{ cursor: 'pointer' }}>
            {t('diagnosis.tool.show')}
          </Box>
          {r.details}
        </Box>
      )}
    </Box>
  );
}

// The card's question: a sentence for the tools it knows, else the tool named in words, never its
// raw name.
export function approvalHeading(t: ReturnType<typeof useI18n>['t'], kind: string, tool: string): string {
  return t(`diagnosis.approval.heading.${kind}`, { tool: neutralised(toolTitle(t, tool)) });
}

// The card's lines that name the tool, by the name the transcript gives it (its own stays in the
// arguments shown).
export function approvalToolWords(t: ReturnType<typeof useI18n>['t'], what: string, tool: string, path: string, action: string) {
  const named = neutralised(toolTitle(t, tool));
  return {
    what: t(`diagnosis.approval.what.${what}`, { tool: named, path: neutralised(path), action }),
    sessionHint: t('diagnosis.approval.sessionHint', { tool: named, button: t('diagnosis.authz.session') }),
  };
}

// An authorization request as the user decides it: what the call will do, to what, and for
// writes and edits the change itself; only the answers the gate honours are offered.
export function ApprovalCard(props: { item: PendingAuthz; count: number; onAnswer(decision: 'once' | 'session' | 'deny'): void }) {
  const { t } = useI18n();
  const { item } = props;
  const facts = approvalFacts(item);
  const view = item.view;
  const what = facts.kind === 'write' && facts.created ? 'create' : facts.kind === 'terminal' ? `terminal_${['create', 'write', 'close'].includes(facts.terminalAction) ? facts.terminalAction : 'other'}` : facts.kind;
  const browserAction = facts.browser ? t(`diagnosis.approval.browserActions.${['navigate', 'click', 'fill', 'scroll', 'screenshot', 'wait'].includes(facts.browser.action) ? facts.browser.action : 'other'}`) : '';
  const words = approvalToolWords(t, what, item.tool, facts.path, browserAction || facts.terminalAction);
  return (
    <AskingCard asking testId="authz-card" callId={item.callId} kind={facts.kind} warn>
      {(headingId) => (
        <>
          <Stack direction="row" spacing={1} sx={{ alignItems: 'center', flexWrap: 'wrap' }}>
            <Typography variant="subtitle1" component="h2" id={headingId} sx={{ fontWeight: 600 }}>
              {approvalHeading(t, facts.kind, item.tool)}
              {props.count > 1 ? ` ${t('diagnosis.approval.more', { count: props.count - 1 })}` : ''}
            </Typography>
            <Chip size="small" variant="outlined" label={t(`diagnosis.approval.effect.${facts.effect}`)} data-testid="authz-effect" />
          </Stack>
          <Typography variant="body2" sx={{ mt: 1 }} data-testid="authz-what">
            {words.what}
          </Typography>
          <Target facts={facts} />
          {facts.diff && <ChangeView lines={facts.diff} label={t('diagnosis.approval.change')} />}
          {facts.patch && (
            <ChangeView
              lines={facts.patch.split('\n').map((l) => ({ op: l.startsWith('+') ? '+' : l.startsWith('-') ? '-' : ' ', text: /^[+-]/.test(l) ? l.slice(1) : l }))}
              label={t('diagnosis.approval.change')}
            />
          )}
          {facts.plan && (
            <Box component="blockquote" sx={{ my: 1, mx: 0, pl: 1.5, borderLeft: 3, borderColor: 'divider' }} data-testid="authz-plan">
              <Typography variant="caption" color="text.secondary" component="p">
                {t('diagnosis.approval.planWords')}
              </Typography>
              <Markdown text={facts.plan} />
            </Box>
          )}
          {facts.evidence && (
            <Typography variant="body2" sx={{ my: 1, whiteSpace: 'pre-wrap' }}>
              {facts.evidence}
            </Typography>
          )}
          {facts.kind === 'service' && item.summary && (
            <Box component="blockquote" sx={{ my: 1, mx: 0, pl: 1.5, borderLeft: 3, borderColor: 'divider' }} data-testid="authz-summary">
              <Typography variant="caption" color="text.secondary" component="p">
                {t('diagnosis.approval.serviceWords')}
              </Typography>
              <Typography variant="body2" sx={{ wordBreak: 'break-word' }}>
                {neutralised(item.summary)}
              </Typography>
            </Box>
          )}
          {view?.preapproved && (
            <Typography variant="body2" component="p" sx={{ mt: 1 }} data-testid="authz-preapproved">
              {t('diagnosis.approval.preapproved')}
            </Typography>
          )}
          {(['sensitive', 'binary', 'truncated', 'beforeUnknown'] as const).map(
            (flag) =>
              facts[flag] && (
                <Typography key={flag} variant="caption" color="text.secondary" component="p">
                  {t(`diagnosis.approval.notes.${flag}`)}
                </Typography>
              ),
          )}
          {(facts.kind === 'browser' || facts.kind === 'screen') && (
            <Typography variant="body2" component="p" sx={{ mt: 1 }}>
              {t(`diagnosis.approval.risk.${facts.kind}`)}
            </Typography>
          )}
          {view?.danger && <DangerNote reason={view.danger} />}
          {view?.rule && (
            <Typography variant="body2" component="p" sx={{ mt: 1 }}>
              {t('diagnosis.approval.rule', { rule: view.rule })}
            </Typography>
          )}
          {item.autoReviewReason && (
            <Typography variant="caption" color="text.secondary" component="p">
              {t('diagnosis.authz.autoReview', { reason: neutralised(item.autoReviewReason) })}
            </Typography>
          )}
          {item.queued && (
            <Typography variant="caption" component="p">
              {t('diagnosis.authz.queued')}
            </Typography>
          )}
          {item.error && (
            <Typography variant="body2" color="error" data-testid="authz-error">
              {say(t, item.error)}
            </Typography>
          )}
          <Stack direction="row" spacing={1} sx={{ mt: 1, flexWrap: 'wrap', rowGap: 1 }}>
            <Button variant="contained" disabled={item.submitting} onClick={() => props.onAnswer('once')} data-testid="authz-once">
              {t('diagnosis.authz.once')}
            </Button>
            {facts.scopes.includes('session') && (
              <Button variant="outlined" disabled={item.submitting} onClick={() => props.onAnswer('session')} data-testid="authz-session">
                {t('diagnosis.authz.session')}
              </Button>
            )}
            <Button color="error" disabled={item.submitting} onClick={() => props.onAnswer('deny')} data-testid="authz-deny">
              {t('diagnosis.authz.deny')}
            </Button>
          </Stack>
          {facts.scopes.includes('session') && (
            <Typography variant="caption" color="text.secondary" component="p" sx={{ mt: 0.5 }}>
              {words.sessionHint}
            </Typography>
          )}
        </>
      )}
    </AskingCard>
  );
}
