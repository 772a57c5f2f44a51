import { memo, useEffect, useId, useState, type ReactElement } from 'react';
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

// Parsing is most of what a text costs to show, and a finished text is shown again whenever its
// row comes back into view or the view is rebuilt: the rendered tree is kept by the text itself,
// the most recently used first, up to a bound on the characters kept. A streamed text replaces
// the shorter text it grew from, so the steps of a stream are not kept.
const KEPT_CHARS = 1 << 20;
const rendered = new Map<string, ReactElement>();
let keptChars = 0;
let lastAdded = '';

export function renderedMarkdown(text: string): ReactElement {
  const hit = rendered.get(text);
  if (hit) {
    rendered.delete(text);
    rendered.set(text, hit);
    return hit;
  }
  const tree = renderMarkdown({
    children: text,
    remarkPlugins: REMARK,
    rehypePlugins: FENCE.test(text) ? HIGHLIGHT : undefined,
    skipHtml: true,
    components: COMPONENTS,
  });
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
