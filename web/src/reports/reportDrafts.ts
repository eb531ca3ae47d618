// The Reports view's unsaved work, for as long as the window lives: the report open, what the
// user typed into each report, the notices of writes that were refused, and the user's writes
// themselves, made one at a time per report. It is kept in the window's drafts (page/drafts.ts),
// so leaving the view for another view or a conversation drops none of this, the window asks
// before closing over unsaved edits, and a write on its way when the user leaves still ends, and
// says so, where the user comes back.
//
// Every write names the report and the draft it was made on (its edit digest): a button pressed
// on a report whose draft the view has not read yet writes nothing. A queued write sends only
// what the user changed, measured against the stored texts the fields were filled from. Writes
// of the user's own that were acknowledged carry a queued write on: a Seal pressed while a Save
// is on its way is made on the draft that Save stored, not refused as changed elsewhere, and not
// applied to a change made elsewhere the user never saw.
import { useSyncExternalStore } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { ReportRecord, ReportRevision, ResolvedTraceProjection } from '../generated/commands';
import { usePageDrafts, type DraftSlot, type PageDrafts } from '../page/drafts';
import { blocksWithTrace, isRevisionConflict } from './reportsModel';
import {
  blocksWithEdits,
  changedTexts,
  hasUnsaved,
  mergeStored,
  NO_EDITS,
  savedAs,
  storedTexts,
  takeStored,
  typed,
  unsavedReports,
  type EditField,
  type Section,
  type Texts,
  type UnsavedEdits,
} from './unsavedEdits';

/** Why a write of the user's was not made, or not all of it. */
export type NoticeKind = 'save' | 'seal' | 'sealing' | 'sealChanged' | 'attach' | 'failed';

export interface Notice {
  id: number;
  reportId: string;
  kind: NoticeKind;
  /** The failure's own words, for "failed". */
  message?: string;
}

export interface DraftsState {
  /** The report open in the view. */
  selectedId: string | null;
  edits: UnsavedEdits;
  /** Every notice not yet seen, oldest first. */
  notices: Notice[];
}

/** What the open view does for the writes: read again (coalesced), or restart its read. */
export interface DraftsView {
  request: () => Promise<void>;
  restart: () => Promise<void>;
}

/** What a field held and what its stored text was when the user pressed a button. */
interface Pressed {
  draft: Texts;
  base: Texts;
  digest: string | null;
  sections: UnsavedEdits['sections'];
}

/** One acknowledged write of the user's: the draft it was made on, the one it left, its texts. */
interface OwnWrite {
  from: string;
  to: string;
  texts: Texts;
}

// Enough to carry every write still queued behind another.
const OWN_WRITES_KEPT = 32;

const allTexts = (revision: ReportRevision): Texts => {
  const stored = storedTexts(revision);
  return { title: stored.title ?? '', summary: stored.summary ?? '', findings: stored.findings ?? '', methods: stored.methods ?? '' };
};

const NO_DRAFTS: DraftsState = { selectedId: null, edits: NO_EDITS, notices: [] };

/** The Reports view's state among the window's drafts: unsaved while any report holds typed text. */
const REPORTS: DraftSlot<DraftsState> = {
  key: 'reports',
  empty: NO_DRAFTS,
  unsaved: (state) => hasUnsaved(state.edits) || Object.keys(state.edits.kept).length > 0,
  label: 'Edits of a report in Reports',
  // Each report by its title as stored (as the list shows it), else as typed.
  labels: (state) =>
    unsavedReports(state.edits).map((edits) => {
      const title = (edits.base.title || edits.draft.title).trim();
      return title ? `Edits of the report "${title}" in Reports` : 'Edits of an untitled report in Reports';
    }),
};

export class ReportDrafts {
  private readonly queues = new Map<string, Promise<unknown>>();
  private readonly own = new Map<string, OwnWrite[]>();
  private readonly loaded = new Map<string, ReportRevision>();
  private view: DraftsView | null = null;
  private nextNotice = 1;

  constructor(private readonly page: PageDrafts) {}

  readonly subscribe = (listener: () => void) => this.page.subscribe(listener);

  readonly snapshot = () => this.page.get(REPORTS);

  private get state(): DraftsState {
    return this.page.get(REPORTS);
  }

  private set(change: (state: DraftsState) => DraftsState) {
    this.page.set(REPORTS, change);
  }

  /** The open view's reads; null once it is gone. */
  attach(view: DraftsView | null) {
    this.view = view;
  }

  select(reportId: string | null) {
    this.set((s) => ({ ...s, selectedId: reportId }));
  }

  /** A read of the report's current draft: it meets the unsaved edits, and writes start from it. */
  read(reportId: string, revision: ReportRevision) {
    this.loaded.set(reportId, revision);
    this.set((s) => ({ ...s, edits: mergeStored(s.edits, reportId, revision) }));
  }

  type(field: EditField, text: string) {
    this.set((s) => ({ ...s, edits: typed(s.edits, field, text) }));
  }

  takeStored(field: EditField) {
    this.set((s) => ({ ...s, edits: takeStored(s.edits, field) }));
  }

  dismiss(noticeId: number) {
    this.set((s) => ({ ...s, notices: s.notices.filter((n) => n.id !== noticeId) }));
  }

  /** Saves what the user changed in the open report. */
  save(reportId: string): Promise<void | undefined> {
    const pressed = this.pressed(reportId);
    if (!pressed) return Promise.resolve(undefined);
    return this.inTurn(reportId, async () => {
      await this.saveTexts(reportId, pressed, 'save');
    });
  }

  /** Saves what the user changed, then seals the draft that save left, or the one the user saw. */
  seal(reportId: string): Promise<void | undefined> {
    const pressed = this.pressed(reportId);
    if (!pressed) return Promise.resolve(undefined);
    return this.inTurn(reportId, async () => {
      const saved = await this.saveTexts(reportId, pressed, 'seal');
      if (!saved) return;
      try {
        const sealed = await bridge.reports.seal(reportId, saved.revision, saved.digest);
        await bridge.reports.getSeal(sealed.receiptDigest);
      } catch (error) {
        this.refused(reportId, error, saved.wrote ? 'sealing' : 'sealChanged');
        return;
      }
      // Sealing is the user's own change of the draft too: a Seal pressed again meanwhile finds the
      // sealed revision (never rewritten, so read at any time) and seals nothing new.
      const sealedRevision = await bridge.reports.getRevision(reportId, saved.revision);
      if (saved.digest !== null && sealedRevision.editDigest) {
        this.remember(reportId, { from: saved.digest, to: sealedRevision.editDigest, texts: allTexts(sealedRevision) });
      }
      void this.view?.request();
    });
  }

  /** Records a resolved trace in the report's evidence block, on the draft as last read. */
  attachTrace(reportId: string, projection: () => Promise<ResolvedTraceProjection>): Promise<boolean | undefined> {
    if (!this.pressed(reportId)) return Promise.resolve(false);
    return this.inTurn(reportId, async () => {
      let resolved: ResolvedTraceProjection;
      try {
        resolved = await projection();
      } catch (error) {
        this.notice(reportId, 'failed', errorText(error));
        return false;
      }
      // On the draft as last read, or as the user's own writes since left it.
      const { digest } = this.carried(reportId, this.loaded.get(reportId)?.editDigest ?? null, NO_EDITS.base);
      const from = await this.draftAt(reportId, digest);
      if (!from) {
        this.refused(reportId, null, 'attach');
        return false;
      }
      const saved = await this.write(reportId, 'attach', from, { blocks: blocksWithTrace(from.blocks, resolved) });
      if (!saved) return false;
      this.wrote(reportId, from.editDigest ?? null, saved, allTexts(from), {});
      return true;
    });
  }

  // The button was pressed: the notices the user has seen are done with, and the texts are taken.
  // The fields show a report's texts only once its draft was read; before that (another report's
  // draft still on its way) there is nothing the user saw to write, and null is given.
  private pressed(reportId: string): Pressed | null {
    const { edits } = this.state;
    if (edits.reportId !== reportId) return null;
    this.set((s) => ({ ...s, notices: s.notices.filter((n) => n.reportId !== reportId) }));
    return { draft: { ...edits.draft }, base: { ...edits.base }, digest: edits.baseDigest, sections: edits.sections };
  }

  // The report's writes go one at a time, each after the one before has ended; a failure that
  // is no conflict becomes a notice too. Never rejects.
  private inTurn<T>(reportId: string, work: () => Promise<T>): Promise<T | undefined> {
    const before = this.queues.get(reportId) ?? Promise.resolve();
    const next = before.then(work).catch((error: unknown) => {
      this.notice(reportId, 'failed', errorText(error));
      return undefined;
    });
    this.queues.set(reportId, next);
    return next;
  }

  // The draft `madeOn`, carried over the user's own acknowledged writes since, and what that
  // draft holds in the edit fields (`base` being what `madeOn` held).
  private carried(reportId: string, madeOn: string | null, base: Texts): { digest: string | null; stored: Texts } {
    let digest = madeOn;
    const stored = { ...base };
    for (const write of this.own.get(reportId) ?? []) {
      if (write.from !== digest) continue;
      digest = write.to;
      Object.assign(stored, write.texts);
    }
    return { digest, stored };
  }

  // The stored draft named `digest`, or null when the draft is no longer that one.
  private async draftAt(reportId: string, digest: string | null): Promise<ReportRevision | null> {
    const loaded = this.loaded.get(reportId);
    if (loaded && (digest === null || loaded.editDigest === digest)) return loaded;
    const current = await bridge.reports.getRevision(reportId, null);
    return digest === null || current.editDigest === digest ? current : null;
  }

  // Stores what the user changed since the pressed texts' draft; null when refused (or, for a
  // Save, when there is nothing to store). Without a change nothing is written and a Seal names
  // the draft as the user saw it.
  private async saveTexts(reportId: string, pressed: Pressed, what: 'save' | 'seal') {
    const { digest, stored } = this.carried(reportId, pressed.digest, pressed.base);
    const changes = changedTexts(pressed.draft, stored);
    const unchanged = Object.keys(changes).length === 0;
    if (unchanged && what === 'save') return null;
    const from = await this.draftAt(reportId, digest);
    if (!from) {
      this.refused(reportId, null, unchanged ? 'sealChanged' : what);
      return null;
    }
    if (unchanged) return { digest, revision: Number(from.revision), wrote: false };
    const sections: Partial<Record<Section, string>> = { findings: changes.findings, methods: changes.methods };
    const blocks = changes.findings !== undefined || changes.methods !== undefined ? blocksWithEdits(from.blocks, sections, pressed.sections) : null;
    const saved = await this.write(reportId, what, from, { title: changes.title ?? null, summary: changes.summary ?? null, blocks });
    if (!saved) return null;
    this.wrote(reportId, digest, saved, { ...stored, ...changes }, changes);
    return { digest: saved.editDigest ?? null, revision: Number(saved.currentRevision), wrote: true };
  }

  // One update made on `from`, guarded by its digest; null when refused as changed elsewhere.
  private async write(reportId: string, what: NoticeKind, from: ReportRevision, change: { title?: string | null; summary?: string | null; blocks: ReportRevision['blocks'] | null }) {
    try {
      return await bridge.reports.update(reportId, {
        expectedRevision: from.revision, title: change.title ?? null, summary: change.summary ?? null, authors: null, projectRef: null,
        blocks: change.blocks, sources: null, claims: null, limitations: null, baseDigest: from.editDigest ?? null,
      });
    } catch (error) {
      this.refused(reportId, error, what);
      return null;
    }
  }

  // The user's write was acknowledged: later writes carry on from the draft it left, the fields
  // it stored are saved, and the view reads that draft at once (dropping a read from before).
  private wrote(reportId: string, from: string | null, saved: ReportRecord, texts: Texts, written: Partial<Texts>) {
    const to = saved.editDigest ?? null;
    if (from !== null && to !== null) this.remember(reportId, { from, to, texts });
    this.set((s) => ({ ...s, edits: s.edits.reportId === reportId ? savedAs(s.edits, written, from, to) : s.edits }));
    void this.view?.restart();
  }

  private remember(reportId: string, write: OwnWrite) {
    this.own.set(reportId, [...(this.own.get(reportId) ?? []), write].slice(-OWN_WRITES_KEPT));
  }

  // A write not made: a conflict shows what changed and says so; another failure is told as is.
  private refused(reportId: string, error: unknown, what: NoticeKind) {
    if (error !== null && !isRevisionConflict(error)) throw error;
    this.notice(reportId, what);
    void this.view?.request();
  }

  private notice(reportId: string, kind: NoticeKind, message?: string) {
    const notice: Notice = { id: this.nextNotice++, reportId, kind, ...(message === undefined ? {} : { message }) };
    this.set((s) => ({ ...s, notices: [...s.notices, notice] }));
  }
}

const ofPage = new WeakMap<PageDrafts, ReportDrafts>();

/** The Reports view's drafts kept in `page`, one for each store of drafts. */
export function reportDraftsOf(page: PageDrafts): ReportDrafts {
  let drafts = ofPage.get(page);
  if (!drafts) {
    drafts = new ReportDrafts(page);
    ofPage.set(page, drafts);
  }
  return drafts;
}

export function useReportDrafts(): { drafts: ReportDrafts; state: DraftsState } {
  const drafts = reportDraftsOf(usePageDrafts());
  const state = useSyncExternalStore(drafts.subscribe, drafts.snapshot);
  return { drafts, state };
}
