// Agent messages are Markdown. They are rendered to HTML and sanitized before they reach the
// document: a message is outside input and may carry markup of its own.
import DOMPurify from 'dompurify';
import { marked } from 'marked';
import { memo } from 'react';

export function renderMarkdown(source: string): string {
  const html = marked.parse(source, { async: false, gfm: true, breaks: false }) as string;
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input'] });
}

export const Markdown = memo(function Markdown({ source }: { source: string }) {
  return <div className="markdown" dangerouslySetInnerHTML={{ __html: renderMarkdown(source) }} />;
});
