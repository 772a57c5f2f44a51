import { describe, expect, it } from 'vitest';
import { Fragment, createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { Markdown, markdownTree, renderedMarkdown } from './Markdown';

const render = (text: string) => renderToStaticMarkup(createElement(Markdown, { text }));

describe('markdown from the agent renders inert', () => {
  it.each([
    ['script', 'hi <script>window.pwned=1</script> there'],
    ['event handler', '<img src=x onerror="window.pwned=1">'],
    ['javascript link', '[click](javascript:window.pwned=1)'],
    ['javascript link, mixed case and entities', '[click](JaVaScRiPt&#58;alert(1))'],
    ['svg', '<svg onload="window.pwned=1"><script>1</script></svg>'],
    ['iframe', '<iframe src="https://example.com"></iframe>'],
    ['data link', '[x](data:text/html;base64,PHNjcmlwdD4=)'],
  ])('%s', (_, text) => {
    const html = render(text).toLowerCase();
    for (const bad of ['<script', 'onerror', 'onload', 'javascript:', '<svg', '<iframe', 'data:text']) expect(html).not.toContain(bad);
  });

  it('keeps ordinary formatting and web links', () => {
    const html = render('**bold** and [site](https://example.com)\n\n```\ncode\n```');
    expect(html).toContain('<strong>bold</strong>');
    expect(html).toContain('href="https://example.com"');
    expect(html).toContain('rel="noopener noreferrer"');
    expect(html).toContain('<code>code');
  });
});

describe('code and diagrams', () => {
  it('highlights a fenced block by its language and leaves a diagram to be drawn as an image', () => {
    const html = render('```js\nconst a = 1;\n```\n\n```mermaid\ngraph TD; A-->B\n```');
    expect(html).toContain('hljs-keyword');
    expect(html).toContain('data-diagram="pending"');
    expect(html).toContain('graph TD; A--&gt;B');
  });

  it.each(['> ```js\n> const a = 1;\n> ```', '1. step\n\n   ~~~js\n   const a = 1;\n   ~~~'])('highlights a fenced block in a quote or a list: %j', (md) => {
    expect(render(md)).toContain('hljs-keyword');
  });
});

describe('rendered texts are kept', () => {
  it('gives a text shown again the tree it had, and a changed text a new one', () => {
    const text = 'kept once\n\n- one\n- two';
    const first = renderedMarkdown(text);
    expect(renderedMarkdown(text)).toBe(first);
    expect(renderedMarkdown(`${text}\n- three`)).not.toBe(first);
    expect(render(text)).toContain('<li>two</li>');
    // A streamed text's earlier steps are not kept beside it.
    const step = renderedMarkdown('streamed');
    renderedMarkdown('streamed text');
    expect(renderedMarkdown('streamed')).not.toBe(step);
  });
});

describe('a plain line renders as its parse would', () => {
  const html = (tree: ReturnType<typeof markdownTree>) => renderToStaticMarkup(createElement(Fragment, null, tree));
  it.each([
    'first-words-0-1797708934060',
    "don't stop, it's fine; really?! yes",
    'Ünïcödé 42  twice',
    '42',
    'a',
    'trailing ',
    ' leading',
    '- item',
    '1- not a list',
    'www.example.com',
    'mail me@example.com',
    'a_b_c',
    'x ~~y~~',
    'R&amp;D',
    'end!',
    '#tag',
  ])('%s', (text) => {
    expect(html(renderedMarkdown(text))).toBe(html(markdownTree(text)));
  });
});

describe('a streamed text renders as the whole text would', () => {
  const html = (tree: ReturnType<typeof markdownTree>) => renderToStaticMarkup(createElement(Fragment, null, tree));
  const cases: Array<[string, string]> = [
    ['fenced code spanning the stream', 'Intro\n\n```js\nlet a;\n\nb`\n```\n#x\n\n~~~\n```\n~~~\n'],
    ['lists', '1. one\n2. two\n\n   more\n- [ ] task\n- [x] done\nlazy\n\n3. three\n\n- a\n\n\n- b\n\n10. ten\n\n11. eleven'],
    ['tables', 'before\n| a | b |\n| - | :-: |\n| 1 | `|` |\nrow without pipes\n\n| x |\n|---|\n\nafter\n'],
    ['headings', 'text\n#tag\n\n# Title #\n## \ntext\n---\nline\n- item\npara\n===\n###### six\n'],
    ['quotes, breaks, html and indented code', '> quote\nlazy\n> > deep\n\n>b\n***\n***x\npara\n<div\n<divx>\n\n    code\n\n    more\n  still\n\n#x\n<!-- note\n\nmore -->\nend'],
    ['line endings and emphasis', 'a\r\nb\r\n\r\n**bold\r\n\r\nnot**\r\n* one\r\n* two\r\n'],
    ['links defined later', 'see [docs] and [^1]\n\nmore text\n\n[docs]: https://example.com\n[^1]: a note\n'],
  ];
  // Each text gets its own opening line so that no tree of an earlier stream is reused.
  let run = 0;
  const fresh = (md: string) => `run ${++run}\n\n${md}`;

  // Piece by piece, and in two pieces split at every place; each stream against the whole parse.
  it.each(cases)('%s', { timeout: 60_000 }, (_, md) => {
    const base = fresh(md);
    const whole = Array.from({ length: base.length + 1 }, (_, end) => html(markdownTree(base.slice(0, end))));
    for (let end = 1; end <= base.length; end++) expect(html(renderedMarkdown(base.slice(0, end)))).toBe(whole[end]);
    for (let cut = 1; cut < md.length; cut++) {
      const text = fresh(md);
      const at = text.length - md.length + cut;
      expect(html(renderedMarkdown(text.slice(0, at)))).toBe(html(markdownTree(text.slice(0, at))));
      expect(html(renderedMarkdown(text))).toBe(whole[base.length].replace(`run ${run - cut}`, `run ${run}`));
    }
  });

  it('keeps the trees of the blocks a stream closed', () => {
    const first = (tree: ReactElement) => ((tree.props as { children: ReactElement[] }).children[0].props as { children: ReactElement }).children;
    renderedMarkdown('closed block\n\nopen');
    const b = renderedMarkdown('closed block\n\nopen block');
    expect(first(renderedMarkdown('closed block\n\nopen block, longer'))).toBe(first(b));
  });
});
