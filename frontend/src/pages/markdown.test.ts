import { describe, expect, it } from 'vitest';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { Markdown, renderedMarkdown } from './Markdown';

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
