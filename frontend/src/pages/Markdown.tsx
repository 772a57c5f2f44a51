import { Fragment, memo, useEffect, useId, useState, type ReactElement, type ReactNode } from 'react';
import renderMarkdown, { type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeHighlight from 'rehype-highlight';
import { Box } from '@mui/material';

// Diagrams are drawn by a large library, loaded the first time one is shown; the drawing becomes
// an image, so nothing inside it can run even if a label slipped through the library's own checks.
let mermaidReady: Promise<typeof import('mermaid').default> | null = null;
function loadMermaid() {
  mermaidReady ??= import('mermaid').then(({ default: m }) => {
    m.initialize({ startOnLoad: false, securityLevel: 'strict', htmlLabels: false, flowchart: { htmlLabels: false } });
    return m;
  });
  return mermaidReady;
}

function Diagram({ code }: { code: string }) {
  const id = `d${useId().replace(/[^A-Za-z0-9]/g, '')}`;
  const [src, setSrc] = useState('');
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    loadMermaid()
      .then((m) => m.render(id, code))
      .then(({ svg }) => live && setSrc(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`))
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, [id, code]);
  if (src) return <Box component="img" src={src} alt="" sx={{ maxWidth: '100%', display: 'block', my: 1 }} />;
  return (
    <pre data-diagram={failed ? 'failed' : 'pending'}>
      <code>{code}</code>
    </pre>
  );
}

// Markdown from the service or the user: raw HTML is dropped, links leave the window and unsafe
// link schemes are removed.
// The highlighter registers its languages each time a text is rendered, which costs more than the
// rest of the rendering; a text without a fenced block has nothing for it to do.
const FENCE = /```|~~~/;
const HIGHLIGHT: Options['rehypePlugins'] = [[rehypeHighlight, { detect: false, plainText: ['mermaid'] }]];

const COMPONENTS: Options['components'] = {
  a: ({ href, children }) => (
    <a href={href} target="_blank" rel="noopener noreferrer">
      {children}
    </a>
  ),
  pre: ({ children, node }) => {
    const code = node?.children[0];
    const cls = code && code.type === 'element' ? code.properties.className : undefined;
    if (Array.isArray(cls) && cls.includes('language-mermaid') && code?.type === 'element') {
      const source = code.children.map((c) => (c.type === 'text' ? c.value : '')).join('');
      return <Diagram code={source} />;
    }
    return <pre>{children}</pre>;
  },
};
const REMARK: Options['remarkPlugins'] = [remarkGfm];

function parse(text: string, remarkPlugins = REMARK): ReactElement {
  return renderMarkdown({
    children: text,
    remarkPlugins,
    rehypePlugins: FENCE.test(text) ? HIGHLIGHT : undefined,
    skipHtml: true,
    components: COMPONENTS,
  });
}

// The text as one document, nothing kept.
export const markdownTree = (text: string) => parse(text);

// A streamed text grows at its end, and a top-level block that a later complete line closed never
// changes again: its tree is kept and each step parses only from the first block still open. A
// block begun on the last, unfinished line may still turn out to continue the one before ("#"
// becoming "#tag" under a paragraph), so that one stays open too unless it cannot go on: a
// heading, a rule or a fenced block, or a paragraph, table or quote that a blank line ended. Link
// definitions and footnotes reach across blocks: a text with anything like them is parsed whole.
const ACROSS_BLOCKS = /\]:|\[\^/;
const FENCED = /^ {0,3}(```|~~~)/;
const BLANK_ENDS = ['paragraph', 'table', 'blockquote'];
interface Top {
  type: string;
  start: number;
  end: number;
}
let tops: Top[] = [];
type Node = { type: string; position?: { start: { offset?: number }; end: { offset?: number } } };
const STARTS: Options['remarkPlugins'] = [
  remarkGfm,
  () => (tree: { children: Node[] }) => {
    tops = tree.children.map((c) => ({ type: c.type, start: c.position?.start.offset ?? 0, end: c.position?.end.offset ?? 0 }));
  },
];

interface Stream {
  text: string;
  // Where the blocks still open begin; the trees of the closed blocks before that, and the closed
  // blocks not parsed alone yet (a text that never grows again does not pay for them).
  open: number;
  closed: ReactElement[];
  unparsed: Array<[number, number]>;
}
const STREAMS_KEPT = 4;
let streams: Stream[] = [];

const lineStart = (text: string, at: number) => (at <= 0 ? 0 : Math.max(text.lastIndexOf('\n', at - 1), text.lastIndexOf('\r', at - 1)) + 1);

function endedItself(text: string, top: Top, next: number): boolean {
  if (top.type === 'heading' || top.type === 'thematicBreak') return true;
  if (top.type === 'code') return FENCED.test(text.slice(lineStart(text, top.start), top.end));
  return BLANK_ENDS.includes(top.type) && /\n[ \t]*\r?\n|\r[ \t]*\r/.test(text.slice(top.end, next));
}

function parseStreamed(text: string): ReactElement {
  if (ACROSS_BLOCKS.test(text)) return parse(text);
  const from = streams.find((s) => text.startsWith(s.text));
  const open = from?.open ?? 0;
  const closed = from ? [...from.closed, ...from.unparsed.map(([a, b]) => parse(text.slice(a, b)))] : [];
  const rest = text.slice(open);
  const restTree = parse(rest, STARTS);
  const blocks = tops;
  const starts = blocks.map((b) => lineStart(rest, b.start));
  const lastLine = lineStart(rest, rest.length);
  // Blocks of the rest that a later block begun on a complete line closed, or that closed
  // themselves before the block on the last line.
  let kept = 0;
  while (kept + 1 < starts.length && (starts[kept + 1] < lastLine || endedItself(rest, blocks[kept], blocks[kept + 1].start))) kept++;
  const parts: ReactNode[] = closed.map((tree, i) => <Fragment key={i}>{tree}</Fragment>);
  if (starts.length > 0) parts.push(<Fragment key="open">{restTree}</Fragment>);
  const unparsed: Array<[number, number]> = [];
  for (let i = 0; i < kept; i++) unparsed.push([open + (i === 0 ? 0 : starts[i]), open + starts[i + 1]]);
  streams = [{ text, open: open + (kept > 0 ? starts[kept] : 0), closed, unparsed }, ...streams.filter((s) => s !== from)].slice(0, STREAMS_KEPT);
  return <>{parts.flatMap((p, i) => (i === 0 ? [p] : ['\n', p]))}</>;
}

// Parsing is most of what a text costs to show, and a finished text is shown again whenever its
// row comes back into view or the view is rebuilt: the rendered tree is kept by the text itself,
// the most recently used first, up to a bound on the characters kept. A streamed text replaces
// the shorter text it grew from, so the steps of a stream are not kept.
const KEPT_CHARS = 1 << 20;
const rendered = new Map<string, ReactElement>();
let keptChars = 0;
let lastAdded = '';

// One line of words, digits, spaces and punctuation that nothing in Markdown reads as syntax
// (none at either end): it can only be one paragraph, so it is not parsed at all. A stream's
// first piece is often such a line.
const PLAIN = /^[\p{L}\p{N}](?:[\p{L}\p{N} ,;'?!-]*[\p{L}\p{N},;'?!-])?$/u;

export function renderedMarkdown(text: string): ReactElement {
  const hit = rendered.get(text);
  if (hit) {
    rendered.delete(text);
    rendered.set(text, hit);
    return hit;
  }
  const tree = PLAIN.test(text) ? <p>{text}</p> : parseStreamed(text);
  if (text.length <= KEPT_CHARS) {
    if (lastAdded && text.startsWith(lastAdded) && rendered.delete(lastAdded)) keptChars -= lastAdded.length;
    lastAdded = text;
    rendered.set(text, tree);
    keptChars += text.length;
    for (const [old] of rendered) {
      if (keptChars <= KEPT_CHARS) break;
      rendered.delete(old);
      keptChars -= old.length;
    }
  }
  return tree;
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  return (
    <Box
      sx={{
        '& p': { my: 1 },
        '& pre': { overflowX: 'auto', p: 1, borderRadius: 1, bgcolor: 'action.hover' },
        '& code': { fontFamily: 'monospace' },
        '& .hljs-keyword, & .hljs-built_in, & .hljs-selector-tag': { fontWeight: 600 },
        '& .hljs-comment, & .hljs-quote': { fontStyle: 'italic' },
        '& table': { borderCollapse: 'collapse' },
        '& th, & td': { border: 1, borderColor: 'divider', px: 1 },
        '& a': { color: 'primary.main' },
        wordBreak: 'break-word',
      }}
    >
      {renderedMarkdown(text)}
    </Box>
  );
});
