import { describe, expect, it } from 'vitest';

import { renderMarkdown } from './Markdown';

describe('agent message Markdown', () => {
  it('renders headings, lists and code blocks', () => {
    const html = renderMarkdown('# Files\n\n- a.txt\n\n```sh\nls -la\n```');
    expect(html).toContain('<h1>Files</h1>');
    expect(html).toContain('<li>a.txt</li>');
    expect(html).toMatch(/<pre><code class="language-sh">ls -la\n<\/code><\/pre>/);
  });

  it('drops scripts, event handlers and javascript links', () => {
    const html = renderMarkdown('<script>alert(1)</script><img src=x onerror="alert(2)">\n\n[x](javascript:alert(3)) and [ok](https://example.com)');
    expect(html).not.toMatch(/script|onerror|javascript:/);
    expect(html).toContain('<a href="https://example.com">ok</a>');
  });
});
