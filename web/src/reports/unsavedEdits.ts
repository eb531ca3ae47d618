// What the user typed into a report's edit fields and has not saved, and how a reload of the
// stored draft meets it. The agent's tools and other windows write the same draft while the user
// types, and every such write reloads the view; a reload never replaces a typed text. A field the
// user has not changed takes the stored text; a changed field keeps the user's text, and when the
// stored text of that field changed too (or its block was removed) the field carries a conflict
// that the view shows beside it until the user saves or takes the stored text. Leaving a report
// with unsaved text keeps that text for it: coming back shows it again, met with what was stored
// meanwhile by the same rules.
import type { ReportBlock, ReportRevision } from '../generated/commands';

export const EDIT_FIELDS = ['title', 'summary', 'findings', 'methods'] as const;
export type EditField = (typeof EDIT_FIELDS)[number];
export type Section = 'findings' | 'methods';
export type Texts = Record<EditField, string>;

/** What a reload found under a field the user had changed: another stored text, or no block. */
export type FieldConflict = { kind: 'changed'; stored: string } | { kind: 'removed' };

export interface UnsavedEdits {
  /** The report the fields belong to. */
  reportId: string | null;
  /** What the fields show. */
  draft: Texts;
  /** The stored texts the fields were last filled from or saved as: a field is changed when it differs. */
  base: Texts;
  /** The edit digest of the stored draft that holds `base`: the draft the user's texts were made on. */
  baseDigest: string | null;
  conflicts: Partial<Record<EditField, FieldConflict>>;
  /** Each section's block as last stored, and its place, so a Save can put back one removed meanwhile. */
  sections: Partial<Record<Section, { block: ReportBlock; index: number }>>;
  /** The unsaved edits of the other reports the user left, by report id. */
  kept: Readonly<Record<string, UnsavedEdits>>;
}

const EMPTY: Texts = { title: '', summary: '', findings: '', methods: '' };

export const NO_EDITS: UnsavedEdits = { reportId: null, draft: EMPTY, base: EMPTY, baseDigest: null, conflicts: {}, sections: {}, kept: {} };

/** A stored draft as the edits meet it: its texts, and the digest that names it. */
export type StoredDraft = Pick<ReportRevision, 'title' | 'summary' | 'blocks'> & { editDigest?: string | null };

/** Whether a field holds text the user typed and has not saved. */
export function hasUnsaved(edits: UnsavedEdits): boolean {
  return EDIT_FIELDS.some((field) => edits.draft[field] !== edits.base[field]);
}

/** Every report whose edits are unsaved: the one open, then those the user left. */
export function unsavedReports(edits: UnsavedEdits): UnsavedEdits[] {
  return [...(edits.reportId !== null && hasUnsaved(edits) ? [edits] : []), ...Object.values(edits.kept)];
}

/** The fields whose text in `draft` differs from `stored`, with that text. */
export function changedTexts(draft: Texts, stored: Texts): Partial<Texts> {
  return Object.fromEntries(EDIT_FIELDS.filter((field) => draft[field] !== stored[field]).map((field) => [field, draft[field]]));
}

export function isSection(block: ReportBlock, section: Section): boolean {
  return block.blockId === section || block.anchor === section;
}

function markdownOf(block: ReportBlock): string {
  const payload = block.payload as Record<string, unknown> | null | undefined;
  return typeof payload?.markdown === 'string' ? payload.markdown : '';
}

/** The revision's texts for the edit fields; a section without a block is null. */
export function storedTexts(revision: StoredDraft): Record<EditField, string | null> {
  const section = (name: Section) => {
    const block = revision.blocks.find((b) => isSection(b, name));
    return block ? markdownOf(block) : null;
  };
  return { title: revision.title, summary: revision.summary ?? '', findings: section('findings'), methods: section('methods') };
}

/**
 * The edits after a reload of `revision` of report `reportId`. Another report keeps the unsaved
 * text of the one left and takes up its own kept edits, else fills every field anew.
 */
export function mergeStored(edits: UnsavedEdits, reportId: string, revision: StoredDraft): UnsavedEdits {
  if (edits.reportId !== reportId) {
    const kept = { ...edits.kept };
    if (edits.reportId !== null && hasUnsaved(edits)) kept[edits.reportId] = { ...edits, kept: {} };
    const prior = kept[reportId];
    delete kept[reportId];
    return { ...mergeWith(prior ?? NO_EDITS, reportId, revision), kept };
  }
  return { ...mergeWith(edits, reportId, revision), kept: edits.kept };
}

function mergeWith(edits: UnsavedEdits, reportId: string, revision: StoredDraft): UnsavedEdits {
  const stored = storedTexts(revision);
  const sections = { ...(edits.reportId === reportId ? edits.sections : {}) };
  revision.blocks.forEach((block, index) => {
    for (const name of ['findings', 'methods'] as const) if (isSection(block, name)) sections[name] = { block, index };
  });
  if (edits.reportId !== reportId) {
    const texts = Object.fromEntries(EDIT_FIELDS.map((f) => [f, stored[f] ?? ''])) as Texts;
    return { reportId, draft: texts, base: texts, baseDigest: revision.editDigest ?? null, conflicts: {}, sections, kept: {} };
  }
  const draft = { ...edits.draft };
  const base = { ...edits.base };
  const conflicts = { ...edits.conflicts };
  for (const field of EDIT_FIELDS) {
    const text = stored[field] ?? '';
    if (draft[field] === text || draft[field] === edits.base[field]) {
      // Nothing of the user's to keep: the field shows the stored text.
      draft[field] = text;
      base[field] = text;
      delete conflicts[field];
    } else if (stored[field] === null) {
      base[field] = text;
      conflicts[field] = { kind: 'removed' };
    } else if (text !== edits.base[field]) {
      base[field] = text;
      conflicts[field] = { kind: 'changed', stored: text };
    } else if (conflicts[field]?.kind === 'removed') {
      // The block is back with the text it had when the user began.
      delete conflicts[field];
    }
  }
  return { reportId, draft, base, baseDigest: revision.editDigest ?? null, conflicts, sections, kept: {} };
}

/** The user's text in one field. */
export function typed(edits: UnsavedEdits, field: EditField, text: string): UnsavedEdits {
  return { ...edits, draft: { ...edits.draft, [field]: text } };
}

/**
 * The edits once the user's own write turned the stored draft `from` into `to`, storing the texts
 * `written`: those are the fields' base, their conflicts end, and `to` is the draft the texts are
 * made on. When a newer draft was read in the meantime, that read already holds them.
 */
export function savedAs(edits: UnsavedEdits, written: Partial<Texts>, from: string | null, to: string | null): UnsavedEdits {
  if (edits.baseDigest !== from) return edits;
  const conflicts = { ...edits.conflicts };
  for (const field of Object.keys(written) as EditField[]) delete conflicts[field];
  return { ...edits, base: { ...edits.base, ...written }, baseDigest: to, conflicts };
}

/** The field given back its stored text (or, for a removed block, emptied), ending its conflict. */
export function takeStored(edits: UnsavedEdits, field: EditField): UnsavedEdits {
  const conflict = edits.conflicts[field];
  const text = conflict?.kind === 'changed' ? conflict.stored : edits.base[field];
  const conflicts = { ...edits.conflicts };
  delete conflicts[field];
  return { ...edits, draft: { ...edits.draft, [field]: text }, base: { ...edits.base, [field]: text }, conflicts };
}

function withMarkdown(block: ReportBlock, markdown: string): ReportBlock {
  const payload = block.payload;
  const base = typeof payload === 'object' && payload !== null && !Array.isArray(payload) ? payload : {};
  return { ...block, payload: { ...base, markdown } };
}

function defaultSection(section: Section): ReportBlock {
  const title = section === 'findings' ? 'Findings' : 'Methods';
  return {
    blockId: `blk_${section}`, kind: 'report.prose.v1', anchor: section, title, payload: { markdown: '' },
    accessState: 'accessible', integrityState: 'verified',
  } as ReportBlock;
}

/**
 * The blocks with the "findings" and "methods" sections' markdown replaced by the edited texts.
 * A section whose block is missing and whose text is not empty gets its block back (as it was
 * last seen, at its former place, else a new prose block), so a Save never drops a typed text.
 */
export function blocksWithEdits(
  blocks: ReportBlock[],
  edits: Partial<Record<Section, string>>,
  sections: UnsavedEdits['sections'] = {},
): ReportBlock[] {
  const out = blocks.map((block) => {
    for (const section of ['findings', 'methods'] as const) {
      const text = edits[section];
      if (text !== undefined && isSection(block, section)) return withMarkdown(block, text);
    }
    return block;
  });
  for (const section of ['findings', 'methods'] as const) {
    const text = edits[section];
    if (!text || out.some((b) => isSection(b, section))) continue;
    const kept = sections[section];
    const block = withMarkdown(kept?.block ?? defaultSection(section), text);
    const after = section === 'methods' ? out.findIndex((b) => isSection(b, 'findings')) + 1 : 0;
    out.splice(Math.min(kept ? kept.index : after, out.length), 0, block);
  }
  return out;
}
