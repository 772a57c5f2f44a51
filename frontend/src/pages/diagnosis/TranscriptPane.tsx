import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, type ReactNode } from 'react';
import { Alert, AlertTitle, Box, Button, Typography } from '@mui/material';
import { useI18n } from '../../frame/appearance';
import type { QuestionDraft } from '../../hooks/session/stream';
import { errorDetails, errorSentence } from '../../hooks/session/errors';
import type { ErrorCard, PendingAuthz, ViewState } from '../../hooks/session/transcript';
import { ApprovalCard } from './ApprovalCard';
import { QuestionCard } from './QuestionCard';
import { MessageRows } from './Transcript';
import { estimateHeight, rowWindow, transcriptRows, type Range, type Row } from './transcriptWindow';

const CARD_TITLES = ['DIAGNOSIS_START_FAILED', 'DIAGNOSIS_RESUME_FAILED', 'LIVE_SESSION_ATTACH_FAILED', 'HISTORY_LOAD_FAILED'];

// What the card says: the failure in the user's words and what to do; the code and the service's
// own text go to the details line.
export function errorCardSentence(t: (key: string, params?: Record<string, unknown>) => string, e: ErrorCard): string {
  if (e.code === 'LIVE_SESSION_ATTACH_FAILED') return t('diagnosis.attachFailed');
  if (e.code === 'HISTORY_LOAD_FAILED') return t('diagnosis.errors.historyLoad');
  if (e.code.startsWith('DIAGNOSIS_')) return errorSentence(t, e.cause ?? '', e.message);
  return errorSentence(t, e.code, e.message);
}

// The rows drawn and the space of those before and after them.
type Shown = Range & { before: number; after: number };

// How far beyond the viewport rows are built, above and below.
const OVERSCAN = 800;
// Within this of the bottom the view follows what streams in.
const BOTTOM_SLACK = 8;
// A focused row stays in the page while it is at most this many rows from the view.
const FOCUS_REACH = 40;

// The conversation as it stands: messages, the questions and the authorization waiting for the
// user, the error card and the turn-limit banner. Only the rows near the view are built: the view
// sticks to the bottom while the user is there, keeps what the user looks at in place otherwise,
// and opens on the message `focusSeq` names. Given only
// what it shows, so a change of the run's state elsewhere in the view does not draw it again.
export const TranscriptPane = memo(function TranscriptPane(props: {
  messages: ViewState['messages'];
  questions: ViewState['questions'];
  error: ViewState['error'];
  turnLimit: boolean;
  authz: PendingAuthz | null;
  authzCount: number;
  banner?: ReactNode;
  focusSeq?: string;
  onAnswerQuestion(callId: string, drafts: Record<string, QuestionDraft> | null): void;
  onAnswerAuthz(decision: 'once' | 'session' | 'deny'): void;
  onRetry?: () => void;
}) {
  const { t } = useI18n();
  const { messages: list, questions, error, authz } = props;
  const rows = useMemo(() => transcriptRows(list), [list]);
  const scroller = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const place = useRef({ top: 0, viewport: 600, width: 800, atBottom: !props.focusSeq });
  // The first row in view and how far below the pane's top it was, kept in place when rows above
  // it change; the scroll position the pane last set itself.
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const setTop = useRef(-1);
  const focus = useRef({ seq: '', shown: true });
  if ((props.focusSeq ?? '') !== focus.current.seq) focus.current = { seq: props.focusSeq ?? '', shown: !props.focusSeq };
  const [, redraw] = useReducer((x: number) => x + 1, 0);

  const rangeOf = useCallback((list: Row[]): Shown => {
    const p = place.current;
    const tops = [0];
    for (const r of list) tops.push(tops[tops.length - 1] + (heights.current.get(r.key) ?? estimateHeight(r, p.width)));
    const f = focus.current;
    const target = f.shown ? -1 : list.findIndex((r) => r.first && String(r.message.seq) === f.seq);
    let range = target >= 0 ? rowWindow(tops, tops[target] - p.viewport / 2, p.viewport, OVERSCAN, false) : rowWindow(tops, p.top, p.viewport, OVERSCAN, p.atBottom);
    // The rows around a focused one are built too, so the next Tab has a row to go to before the
    // scroll it made has been seen.
    const focused = document.activeElement?.closest('[data-row]')?.getAttribute('data-row');
    const at = focused ? list.findIndex((r) => r.key === focused) : -1;
    if (at >= 0 && at >= range.start - FOCUS_REACH && at <= range.end + FOCUS_REACH) {
      const near = rowWindow(tops, tops[at] - p.viewport / 2, p.viewport, OVERSCAN, false);
      range = { start: Math.min(range.start, near.start), end: Math.max(range.end, near.end) };
    }
    return { ...range, before: tops[range.start], after: tops[list.length] - tops[range.end] };
  }, []);
  const range = rangeOf(rows);
  const shown = useRef({ rows, range });
  shown.current = { rows, range };

  // After the rows changed: back to the bottom, or the anchor back where it was. Then the anchor
  // and the place are taken again (a scroll of the user's only takes them).
  const keepInPlace = useCallback((restore: boolean) => {
    const el = scroller.current;
    if (!el) return;
    const p = place.current;
    const box = el.getBoundingClientRect();
    if (restore && p.atBottom) {
      el.scrollTop = el.scrollHeight;
    } else if (restore && anchor.current) {
      const node = el.querySelector(`[data-row="${CSS.escape(anchor.current.key)}"]`);
      if (node) {
        const moved = node.getBoundingClientRect().top - box.top - anchor.current.offset;
        if (Math.abs(moved) >= 1) el.scrollTop += moved;
      }
    }
    if (restore) setTop.current = el.scrollTop;
    anchor.current = null;
    for (const node of el.querySelectorAll('[data-row]')) {
      const r = node.getBoundingClientRect();
      if (r.bottom > box.top) {
        anchor.current = { key: node.getAttribute('data-row') ?? '', offset: r.top - box.top };
        break;
      }
    }
    p.top = el.scrollTop - (area.current?.offsetTop ?? 0);
    p.viewport = el.clientHeight || p.viewport;
    p.width = el.clientWidth || p.width;
  }, []);

  // A window that no longer covers the view is drawn again (at most once a frame); one that no
  // longer covers the rows around the focus at once, since Tabs can come faster than frames.
  const pending = useRef(0);
  const recheck = useCallback(() => {
    const { rows: list, range: was } = shown.current;
    const now = rangeOf(list);
    if (now.start !== was.start || now.end !== was.end) redraw();
  }, [rangeOf]);
  const check = useCallback(() => {
    if (pending.current) return;
    pending.current = requestAnimationFrame(() => {
      pending.current = 0;
      recheck();
    });
  }, [recheck]);
  const placing = useRef(0);
  useEffect(
    () => () => {
      cancelAnimationFrame(pending.current);
      cancelAnimationFrame(placing.current);
    },
    [],
  );

  // Rows are measured as they are laid out; a change above the view does not move it.
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  // Before the effect below on the first commit, so the first rows are measured too.
  useLayoutEffect(() => {
    const ro = new ResizeObserver((entries) => {
      for (const e of entries) {
        const key = e.target.getAttribute('data-row');
        if (key && e.target.isConnected) heights.current.set(key, e.borderBoxSize?.[0]?.blockSize ?? (e.target as HTMLElement).offsetHeight);
      }
      keepInPlace(true);
      check();
    });
    observer.current = ro;
    return () => ro.disconnect();
  }, [keepInPlace, check]);

  // A message, question or request more (or fewer) takes the view to the bottom, unless a search
  // result is shown.
  const counts = `${props.focusSeq ?? ''}:${list.length}:${questions.length}:${props.authzCount}`;
  const lastCounts = useRef(counts);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (counts !== lastCounts.current) {
      lastCounts.current = counts;
      if (!props.focusSeq) place.current.atBottom = true;
    }
    const f = focus.current;
    if (!f.shown) {
      const node = el.querySelector(`[data-seq="${CSS.escape(f.seq)}"]`);
      if (node) {
        f.shown = true;
        place.current.atBottom = false;
        node.scrollIntoView({ block: 'center' });
        anchor.current = null;
      }
    }
    const ro = observer.current;
    if (ro) {
      const now = new Set(el.querySelectorAll('[data-row]'));
      for (const node of observed.current) if (!now.has(node)) ro.unobserve(node);
      for (const node of now) if (!observed.current.has(node)) ro.observe(node);
      observed.current = now;
    }
    // Placed in the next frame's callback, still before it is painted: the page is then laid out
    // once for every change that came before the frame, not once in each commit.
    if (!placing.current) {
      placing.current = requestAnimationFrame(() => {
        placing.current = 0;
        keepInPlace(true);
        recheck();
      });
    }
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    // A scroll the pane did not make itself is the user's: at the bottom or not.
    if (Math.abs(el.scrollTop - setTop.current) >= 1) place.current.atBottom = el.scrollHeight - el.scrollTop - el.clientHeight <= BOTTOM_SLACK;
    keepInPlace(false);
    check();
  };

  const messages: ReactNode[] = [];
  for (let i = range.start; i < range.end; ) {
    let j = i;
    while (j < range.end && rows[j].message === rows[i].message) j++;
    messages.push(<MessageRows key={rows[i].message.id} rows={rows.slice(i, j)} position={rows[i].position} count={list.length} />);
    i = j;
  }

  return (
    <Box
      ref={scroller}
      onScroll={onScroll}
      onFocus={recheck}
      sx={{ flex: 1, overflowY: 'auto', minHeight: 0, position: 'relative', overflowAnchor: 'none' }}
      role="log"
      aria-live="polite"
      aria-label={t('diagnosis.transcript')}
      data-testid="transcript"
    >
      {props.banner}
      <div ref={area} style={{ height: range.before }} />
      {messages}
      <div style={{ height: range.after }} />
      {questions.map((q) => (
        <QuestionCard key={q.callId} item={q} onAnswer={(drafts) => props.onAnswerQuestion(q.callId, drafts)} />
      ))}
      {authz && <ApprovalCard key={authz.key} item={authz} count={props.authzCount} onAnswer={props.onAnswerAuthz} />}
      {error && (
        <Alert
          severity="error"
          data-testid="error-card"
          data-code={error.code}
          action={
            props.onRetry ? (
              <Button color="inherit" size="small" onClick={props.onRetry} data-testid="error-retry">
                {t('errors.retry')}
              </Button>
            ) : undefined
          }
        >
          <AlertTitle>{t(`diagnosis.errorCard.${CARD_TITLES.includes(error.code) ? error.code : 'other'}`)}</AlertTitle>
          {errorCardSentence(t, error)}
          <Typography variant="caption" component="p" data-testid="error-details">
            {t('diagnosis.errorCode', { code: errorDetails(error.cause || error.code, error.message) })}
          </Typography>
        </Alert>
      )}
      {props.turnLimit && (
        <Alert severity="warning" data-testid="turn-limit">
          {t('diagnosis.turnLimit')}
        </Alert>
      )}
    </Box>
  );
});
