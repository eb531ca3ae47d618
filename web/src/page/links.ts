// Links the page shows (in answers, reports, notes, any view) never navigate the window: the
// window keeps its one document, and with it every text typed there. A click on a link is taken
// here instead. Web and mail links open outside through the shell's URL opener; a file link (a
// path relative to the conversation's workspace, an absolute path or a file: URL) goes to the
// application, which opens it with its default application only when the conversation may read
// it; anything else is refused with a short notice saying why.
import { invoke } from '../bridge/ipc';
import { errorText } from '../bridge/errors';
import { workspaceOpenFile } from '../generated/commands';

export type LinkAction =
  | { kind: 'outside'; url: string }
  | { kind: 'file'; target: string }
  | { kind: 'refused'; reason: string };

const XLINK = 'http://www.w3.org/1999/xlink';
const SCHEME = /^([a-zA-Z][a-zA-Z0-9+.-]*):/;
const OUTSIDE = new Set(['http', 'https', 'mailto']);

/** What a click on a link whose address is `href` (as written in the element) does. */
export function linkAction(href: string | null): LinkAction {
  const address = (href ?? '').trim();
  if (!address) return { kind: 'refused', reason: 'This link has no address that can be opened.' };
  if (address.startsWith('#') || address.startsWith('?')) {
    return { kind: 'refused', reason: `The link "${address}" points into the page itself; it opens nothing.` };
  }
  const scheme = SCHEME.exec(address)?.[1].toLowerCase();
  if (scheme && OUTSIDE.has(scheme)) return { kind: 'outside', url: address };
  if (scheme === 'file') return { kind: 'file', target: address };
  if (scheme) return { kind: 'refused', reason: `Links of the kind "${scheme}:" do not open from the window.` };
  if (address.startsWith('//')) return { kind: 'refused', reason: `The link "${address}" names neither a web page nor a file.` };
  return { kind: 'file', target: address };
}

export interface LinkClicks {
  /** The conversation whose folders file links are read in, if any. */
  conversation: () => string | null;
  /** Says why a link did not open. */
  notice: (text: string) => void;
}

/** Opens what a link names, or says why not. */
export async function followLink(action: LinkAction, clicks: LinkClicks): Promise<void> {
  try {
    if (action.kind === 'refused') return clicks.notice(action.reason);
    if (action.kind === 'outside') {
      await invoke('plugin:opener|open_url', { url: action.url });
      return;
    }
    const conversation = clicks.conversation();
    if (!conversation) return clicks.notice('File links open from a conversation: open the conversation first.');
    const opened = await workspaceOpenFile(conversation, action.target);
    if (opened.status === 'error') clicks.notice(`Not opened: ${errorText(opened.error)}`);
  } catch (error) {
    clicks.notice(`Not opened: ${errorText(error)}`);
  }
}

/**
 * Takes every click (and middle click) on a link in `root` before the engine follows it. Returns
 * the function that stops it.
 */
export function installLinkClicks(root: Document, clicks: LinkClicks): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.type === 'auxclick' && event.button !== 1) return;
    const target = event.target instanceof Element ? event.target : null;
    const link = target?.closest('a');
    if (!link) return;
    // An SVG link (a drawn diagram's) may name its address the older way.
    const href = link.getAttribute('href') ?? link.getAttributeNS(XLINK, 'href');
    // A link without an address navigates nowhere; in rendered text it was one whose address
    // could not be kept (a script's), which is said.
    if (href === null && !link.closest('.markdown')) return;
    event.preventDefault();
    void followLink(linkAction(href), clicks);
  };
  root.addEventListener('click', onClick, true);
  root.addEventListener('auxclick', onClick, true);
  return () => {
    root.removeEventListener('click', onClick, true);
    root.removeEventListener('auxclick', onClick, true);
  };
}
