// Which rows of a long transcript are in the page: a row is a user or system message, or a few
// blocks of an assistant turn; only the rows near the viewport are built, the others are space of
// their last measured (or else estimated) height.
import type { Block, Message } from '../../hooks/session/transcript';

export interface Row {
  key: string;
  message: Message;
  // The message's place in the conversation, from 1.
  position: number;
  // The blocks of an assistant turn this row shows, and whether it is the turn's first or last.
  blocks: Block[];
  first: boolean;
  last: boolean;
}

// Small enough that a row is a fraction of a screen, so the window follows the view closely.
const GROUP = 8;

export function transcriptRows(messages: Message[]): Row[] {
  const rows: Row[] = [];
  messages.forEach((m, at) => {
    const position = at + 1;
    if (m.kind !== 'assistant' || m.blocks.length === 0) {
      rows.push({ key: m.id, message: m, position, blocks: [], first: true, last: true });
      return;
    }
    for (let i = 0; i < m.blocks.length; i += GROUP) {
      const blocks = m.blocks.slice(i, i + GROUP);
      rows.push({ key: `${m.id}/${i / GROUP}`, message: m, position, blocks, first: i === 0, last: i + GROUP >= m.blocks.length });
    }
  });
  return rows;
}

// A height for a row never shown: a line of text per so many characters of the pane's width.
export function estimateHeight(row: Row, width: number): number {
  const perLine = Math.max(20, Math.floor(width / 8));
  const lines = (text: string) => Math.max(1, Math.ceil(text.length / perLine));
  if (row.message.kind !== 'assistant') return 40 + 20 * lines(row.message.text || ' ');
  let h = (row.first ? 12 : 0) + (row.last ? 12 : 0);
  for (const b of row.blocks) h += b.type === 'tool' ? 56 : b.type === 'status' ? 22 : 16 + 24 * lines(b.text);
  return h;
}

export interface Range {
  start: number;
  end: number;
}

// The rows from `overscan` pixels above the viewport to as far below it; at the bottom when the
// view sticks there. `tops` holds each row's offset and, last, the total height.
export function rowWindow(tops: number[], top: number, viewport: number, overscan: number, atBottom: boolean): Range {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  const total = tops[n];
  const from = atBottom ? Math.max(0, total - viewport) - overscan : top - overscan;
  const to = atBottom ? total : top + viewport + overscan;
  // The first row whose bottom is below `from`, and the first whose top is at or below `to`.
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= from) lo = mid + 1;
    else hi = mid;
  }
  const start = lo;
  hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] < to) lo = mid + 1;
    else hi = mid;
  }
  return { start, end: Math.max(lo, Math.min(n, start + 1)) };
}
