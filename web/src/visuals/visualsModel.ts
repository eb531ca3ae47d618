// How the Visuals view follows the application: any "visual." event re-reads the list and the
// seals; "visual.updated" re-reads the open visual when it names it; "visual.show" opens the
// visual it names, even over another one.
import type { AppEvent, VisualAsset, VisualRecord } from '../generated/commands';

export type VisualEventAction =
  | { kind: 'none' }
  | { kind: 'reload' }
  | { kind: 'reread'; visualId: string }
  | { kind: 'open'; visualId: string };

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** The visual an event names: its payload's "visualId" (or "visual_id", or "id" of a nested "visual"). */
export function namedVisual(event: AppEvent): string | null {
  const payload = record(event.payload);
  if (!payload) return null;
  for (const candidate of [payload.visualId, payload.visual_id, record(payload.visual)?.id]) {
    if (typeof candidate === 'string' && candidate) return candidate;
  }
  return null;
}

export function visualEventAction(event: AppEvent, openVisualId: string | null): VisualEventAction {
  const kind = typeof event.kind === 'string' ? event.kind : '';
  if (!kind.startsWith('visual.')) return { kind: 'none' };
  const named = namedVisual(event);
  if (kind === 'visual.show' && named) return { kind: 'open', visualId: named };
  if (kind === 'visual.updated' && named && named === openVisualId) return { kind: 'reread', visualId: named };
  return { kind: 'reload' };
}

/**
 * Mermaid diagrams and systems scenes are drawn by the application and shown as a picture. The
 * template decides: a template visual that merely carries the renderer kind "mermaid" has no
 * rendition and is drawn by its template.
 */
const DRAWN_TEMPLATES = new Set(['diagram.mermaid.v1', 'diagram.systems.v1', 'diagram.systems.dynamic.v1']);

export function isRenderedVisual(visual: Pick<VisualRecord, 'templateId'>): boolean {
  return DRAWN_TEMPLATES.has(visual.templateId);
}

/** The application's refusals of a drawing too large to show, word for word. */
export const SIZE_REFUSALS: readonly string[] = ['mermaid svg exceeds 16384px axis limit', 'mermaid svg exceeds 32 megapixels', 'mermaid svg exceeds 2097152 bytes'];

/** What the user can do about a drawing refused for its size. */
export const SIZE_ADVICE = 'The drawing is too large to show. Draw part of the diagram, or split it into several diagrams with fewer nodes each.';

/**
 * Why the visual's last drawing failed, as the application recorded it, with what the user can
 * do about it when that is known; nothing when it did not fail.
 */
export function renderFailure(visual: Pick<VisualRecord, 'metadata'>): { message: string; advice: string | null } | null {
  const metadata = record(visual.metadata);
  if (!metadata || metadata.renderStatus !== 'failed' || typeof metadata.renderError !== 'string') return null;
  const message = metadata.renderError;
  return { message, advice: SIZE_REFUSALS.includes(message) ? SIZE_ADVICE : null };
}

function decodeBase64Text(base64: string): string {
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (ch) => ch.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

/** "dark" for a scene source whose theme is "technical-dark", else "light". */
export function renditionTheme(source: VisualAsset | null): 'dark' | 'light' {
  if (!source) return 'light';
  try {
    const scene = record(JSON.parse(decodeBase64Text(source.base64)));
    return scene?.theme === 'technical-dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

/**
 * The rendition as a data URL for an <img>. The picture is never put into the page as markup,
 * so nothing in a rendered drawing can run or restyle the page.
 */
export function renditionDataUrl(asset: Pick<VisualAsset, 'mediaType' | 'base64'>): string {
  const mediaType = /^[\w.+-]+\/[\w.+-]+$/.test(asset.mediaType) ? asset.mediaType : 'application/octet-stream';
  return `data:${mediaType};base64,${asset.base64.replace(/[^A-Za-z0-9+/=]/g, '')}`;
}

/** A click on the picture as a note position: its share of the width and height, within 0..1. */
export function notePoint(x: number, y: number, width: number, height: number): { x: number; y: number } {
  const share = (v: number, of: number) => Math.round(Math.min(1, Math.max(0, v / of)) * 1000) / 1000;
  return { x: share(x, width), y: share(y, height) };
}

/** The template "New visual" falls back to when the application lists none. */
export const NEW_VISUAL_FALLBACK = 'reward.breakdown.v1';

/** The source a new Mermaid diagram starts with: the application refuses one without a source. */
export const NEW_DIAGRAM_SOURCE = 'flowchart LR\n  idea[New visual] --> next[Describe it to the agent]\n';

/**
 * What "New visual" creates: the first listed template (the fallback when none is listed) with
 * empty bindings. A Mermaid diagram starts with a small source so that it can be drawn; a
 * systems scene, which needs a scene document the page cannot make up, is passed over for the
 * next template.
 */
export function newVisualChoice(templateIds: string[]): { templateId: string; content: string | null } {
  const usable = templateIds.filter((id) => id === 'diagram.mermaid.v1' || !DRAWN_TEMPLATES.has(id));
  const templateId = usable[0] ?? NEW_VISUAL_FALLBACK;
  return { templateId, content: templateId === 'diagram.mermaid.v1' ? NEW_DIAGRAM_SOURCE : null };
}
