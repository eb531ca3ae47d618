import { describe, expect, it } from 'vitest';
import type { JsonValue, ReportBlock } from '../generated/commands';
import { blocksWithEdits, mergeStored, NO_EDITS, savedAs, takeStored, typed, type EditField, type UnsavedEdits } from './unsavedEdits';

function block(blockId: string, anchor: string, payload: JsonValue): ReportBlock {
  return { blockId, kind: 'report.prose.v1', anchor, payload, accessState: 'accessible', integrityState: 'verified' } as ReportBlock;
}
const appendix = block('blk_research_log', 'research-log', { entryIds: [] });

interface Stored {
  title?: string;
  summary?: string;
  /** The section's markdown, or null for no block. */
  findings?: string | null;
  methods?: string | null;
}
function revision(stored: Stored = {}) {
  const { title = 'Study', summary = 'stored summary', findings = 'stored findings', methods = 'stored methods' } = stored;
  const blocks = [];
  if (findings !== null) blocks.push(block('blk_findings', 'findings', { markdown: findings, style: 'x' }));
  if (methods !== null) blocks.push(block('blk_methods', 'methods', { markdown: methods }));
  return { title, summary, blocks: [...blocks, appendix] };
}
const opened = () => mergeStored(NO_EDITS, 'rep_1', revision());
const typing = (edits: UnsavedEdits, texts: Partial<Record<EditField, string>>) =>
  Object.entries(texts).reduce((e, [field, text]) => typed(e, field as EditField, text), edits);

describe('unsaved report edits meeting a reload', () => {
  const cases: Array<{ name: string; typed: Partial<Record<EditField, string>>; stored: Stored; draft: Partial<Record<EditField, string>>; conflicts: UnsavedEdits['conflicts'] }> = [
    { name: 'an untouched field takes the stored change', typed: { findings: 'mine' }, stored: { methods: 'agent methods', summary: 'agent summary' }, draft: { findings: 'mine', methods: 'agent methods', summary: 'agent summary' }, conflicts: {} },
    { name: 'a touched field keeps the user text while its stored text is unchanged', typed: { findings: 'mine', title: 'My title' }, stored: {}, draft: { findings: 'mine', title: 'My title' }, conflicts: {} },
    { name: 'a touched field whose stored text changed keeps the user text and shows the stored one', typed: { findings: 'mine' }, stored: { findings: 'agent findings' }, draft: { findings: 'mine' }, conflicts: { findings: { kind: 'changed', stored: 'agent findings' } } },
    { name: 'a touched summary whose stored text changed', typed: { summary: 'my summary' }, stored: { summary: 'agent summary' }, draft: { summary: 'my summary' }, conflicts: { summary: { kind: 'changed', stored: 'agent summary' } } },
    { name: 'a touched field whose stored text was emptied', typed: { methods: 'mine' }, stored: { methods: '' }, draft: { methods: 'mine' }, conflicts: { methods: { kind: 'changed', stored: '' } } },
    { name: 'a touched field whose block was removed keeps the user text', typed: { findings: 'mine' }, stored: { findings: null }, draft: { findings: 'mine' }, conflicts: { findings: { kind: 'removed' } } },
    { name: 'an untouched field whose block was removed empties', typed: { findings: 'mine' }, stored: { methods: null }, draft: { findings: 'mine', methods: '' }, conflicts: {} },
    { name: 'a field typed to what was then stored has nothing to keep', typed: { findings: 'same' }, stored: { findings: 'same' }, draft: { findings: 'same' }, conflicts: {} },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const merged = mergeStored(typing(opened(), c.typed), 'rep_1', revision(c.stored));
      const untouched = { title: 'Study', summary: 'stored summary', findings: 'stored findings', methods: 'stored methods' };
      expect(merged.draft).toEqual({ ...untouched, ...c.draft });
      expect(merged.conflicts).toEqual(c.conflicts);
    });
  }

  it('keeps a conflict through reloads until saved, follows later stored texts and ends it when the stored text is taken', () => {
    let edits = mergeStored(typing(opened(), { findings: 'mine' }), 'rep_1', revision({ findings: 'agent 1' }));
    edits = mergeStored(edits, 'rep_1', revision({ findings: 'agent 1', methods: 'agent methods' }));
    expect(edits.conflicts).toEqual({ findings: { kind: 'changed', stored: 'agent 1' } });
    edits = mergeStored(edits, 'rep_1', revision({ findings: 'agent 2' }));
    expect(edits.conflicts.findings).toEqual({ kind: 'changed', stored: 'agent 2' });
    expect(edits.draft.findings).toBe('mine');

    const saved = savedAs(edits, edits.draft, edits.baseDigest, 'digest-saved');
    expect(saved.conflicts).toEqual({});
    // The saved text is stored: the next reload finds nothing to keep or show.
    expect(mergeStored(saved, 'rep_1', revision({ findings: 'mine' }))).toMatchObject({ draft: { findings: 'mine' }, conflicts: {} });

    const taken = takeStored(edits, 'findings');
    expect(taken.draft.findings).toBe('agent 2');
    expect(mergeStored(taken, 'rep_1', revision({ findings: 'agent 3' })).draft.findings).toBe('agent 3');
  });

  it('ends a removed-block conflict when the block comes back as it was', () => {
    const removed = mergeStored(typing(opened(), { findings: 'mine' }), 'rep_1', revision({ findings: null }));
    expect(mergeStored(removed, 'rep_1', revision({ findings: '' })).conflicts).toEqual({});
    expect(mergeStored(removed, 'rep_1', revision({ findings: 'agent' })).conflicts).toEqual({ findings: { kind: 'changed', stored: 'agent' } });
  });

  it('fills every field anew for another report and keeps the unsaved text of the one left until the user comes back', () => {
    const left = mergeStored(typing(opened(), { findings: 'mine' }), 'rep_2', revision({ title: 'Other' }));
    expect(left).toMatchObject({ reportId: 'rep_2', draft: { title: 'Other', findings: 'stored findings' }, conflicts: {} });
    expect(Object.keys(left.kept)).toEqual(['rep_1']);

    // Back with nothing stored meanwhile: the typed text is there, and no longer kept aside.
    const back = mergeStored(left, 'rep_1', revision());
    expect(back).toMatchObject({ reportId: 'rep_1', draft: { findings: 'mine', methods: 'stored methods' }, conflicts: {}, kept: {} });
    // Back after the agent changed the same field: both texts, as for a reload.
    const changed = mergeStored(left, 'rep_1', revision({ findings: 'agent findings', methods: 'agent methods' }));
    expect(changed.draft).toMatchObject({ findings: 'mine', methods: 'agent methods' });
    expect(changed.conflicts).toEqual({ findings: { kind: 'changed', stored: 'agent findings' } });

    // A report left with nothing unsaved keeps nothing; kept edits of others ride along.
    const third = mergeStored(left, 'rep_3', revision());
    expect(Object.keys(third.kept)).toEqual(['rep_1']);
    expect(mergeStored(savedAs(back, back.draft, back.baseDigest, null), 'rep_2', revision()).kept).toEqual({});
  });
});

describe('the blocks a save sends', () => {
  it('replaces only the findings and methods markdown, keeping other payload members', () => {
    const blocks = revision().blocks;
    const edited = blocksWithEdits(blocks, { findings: 'new findings', methods: 'new methods' });
    expect(edited.map((b) => b.payload)).toEqual([{ markdown: 'new findings', style: 'x' }, { markdown: 'new methods' }, { entryIds: [] }]);
    expect(blocksWithEdits(blocks, { methods: 'm' })[0]).toBe(blocks[0]);
  });

  it('puts a removed section back with the typed text, never dropping it, and leaves an empty one removed', () => {
    const removed = mergeStored(typing(opened(), { findings: 'mine' }), 'rep_1', revision({ findings: null }));
    const blocks = revision({ findings: null }).blocks;
    const sent = blocksWithEdits(blocks, { findings: removed.draft.findings, methods: removed.draft.methods }, removed.sections);
    expect(sent.map((b) => b.blockId)).toEqual(['blk_findings', 'blk_methods', 'blk_research_log']);
    expect(sent[0].payload).toEqual({ markdown: 'mine', style: 'x' });
    expect(blocksWithEdits(blocks, { findings: '' }, removed.sections)).toEqual(blocks);
    // A section never seen gets a new prose block in its place.
    const fresh = blocksWithEdits([appendix], { findings: 'f', methods: 'm' });
    expect(fresh.map((b) => [b.anchor, b.payload])).toEqual([['findings', { markdown: 'f' }], ['methods', { markdown: 'm' }], ['research-log', { entryIds: [] }]]);
  });
});
