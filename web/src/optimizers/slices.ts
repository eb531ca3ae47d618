// What an optimizer run visual shows of its family's state slices: which slices each algorithm
// family reads, and each slice turned into a table with column headings (candidates, frontier
// cells, scorecard entries, checkpoints), a list of facts (the board, the runtime counters) or a
// series drawn as a small chart (the training loss; the frontier's best score by generation,
// from the run's events). A series keeps every point; only its drawing is thinned.
import type { OptimizerEventEnvelope, OptimizerStateSlice } from '../bridge/optimizerRecords';
import type { JsonValue } from '../generated/commands';
import { localTime, words } from './present';

const FAMILY_SLICES: Record<string, string[]> = {
  gepa: ['gepa.candidates', 'gepa.frontier'],
  eval: ['eval.scorecard'],
  sft: ['sft.training_curves', 'sft.checkpoints'],
  'ro-ro': ['ro-ro.board'],
};

export function familySlices(algorithmId: string): string[] {
  return FAMILY_SLICES[algorithmId] ?? [];
}

export interface Table {
  /** The headings; the first names each row's item. */
  columns: string[];
  rows: string[][];
}

export interface Series {
  xs: number[];
  ys: number[];
  xLabel: string;
  yLabel: string;
}

export type SliceView =
  | { sliceId: string; title: string; kind: 'table'; table: Table }
  | { sliceId: string; title: string; kind: 'facts'; facts: Array<[string, string]> }
  | { sliceId: string; title: string; kind: 'curve'; series: Series; label: string };

function object(value: JsonValue | undefined): Record<string, JsonValue> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : {};
}

function list(value: JsonValue | undefined): JsonValue[] {
  return Array.isArray(value) ? value : [];
}

function finite(value: JsonValue | undefined): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function isScalar(value: JsonValue | undefined): value is string | number | boolean {
  return typeof value === 'string' || typeof value === 'number' || typeof value === 'boolean';
}

/** Keys whose values are machine words, shown as words. */
const WORD_KEYS = new Set(['status', 'state', 'phase', 'role', 'stage', 'kind', 'source', 'level']);
const TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

/** One value as a table shows it. */
export function cellText(key: string, value: JsonValue | undefined): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'number') return Number.isInteger(value) ? value.toLocaleString('en-US') : value.toFixed(3);
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  if (typeof value === 'string') {
    if (TIME.test(value)) return localTime(value);
    if (WORD_KEYS.has(key)) return words(value);
    return value.length > 60 ? `${value.slice(0, 59)}…` : value;
  }
  return Array.isArray(value) ? `${value.length} items` : '…';
}

const MAX_COLUMNS = 7;
/** Members that say nothing a reader wants in a table. */
const HIDDEN = new Set(['sequence', 'raw', 'schemaVersion']);

/**
 * A list of items as a table: the first column names each item (by the first of `nameKeys` it
 * has), then the plain members the items carry, in the order they first appear, at most seven.
 */
export function tableOf(items: JsonValue[], nameKeys: string[], nameHeading: string): Table {
  const rows = items.map(object);
  const names = rows.map((row) => nameKeys.map((k) => row[k]).find((v) => isScalar(v)));
  const keys: string[] = [];
  for (const row of rows) {
    for (const [key, value] of Object.entries(row)) {
      if (keys.length >= MAX_COLUMNS) break;
      if (nameKeys.includes(key) || HIDDEN.has(key) || keys.includes(key) || !isScalar(value)) continue;
      keys.push(key);
    }
  }
  return {
    columns: [nameHeading, ...keys.map(words)],
    rows: rows.map((row, i) => [names[i] === undefined ? '—' : String(names[i]), ...keys.map((k) => cellText(k, row[k]))]),
  };
}

const TITLES: Record<string, string> = {
  'gepa.candidates': 'Candidates',
  'gepa.frontier': 'Frontier',
  'eval.scorecard': 'Scorecard',
  'eval.evidence': 'Evidence',
  'eval.runtime': 'Trials',
  'sft.training_curves': 'Training loss',
  'sft.checkpoints': 'Checkpoints',
  'ro-ro.board': 'Board',
};

const CANDIDATE_NAMES = ['id', 'candidateId', 'candidate_id'];

function facts(data: Record<string, JsonValue>): Array<[string, string]> {
  return Object.entries(data)
    .filter(([, v]) => isScalar(v) || v === null)
    .map(([k, v]) => [words(k), cellText(k, v)]);
}

export function sliceView(slice: Pick<OptimizerStateSlice, 'sliceId' | 'data'>): SliceView {
  const data = object(slice.data);
  const title = TITLES[slice.sliceId] ?? words(slice.sliceId);
  const table = (items: JsonValue[], names: string[], heading: string): SliceView => ({ sliceId: slice.sliceId, title, kind: 'table', table: tableOf(items, names, heading) });
  switch (slice.sliceId) {
    case 'gepa.candidates':
    case 'eval.scorecard':
      return table(list(data.candidates), CANDIDATE_NAMES, 'Candidate');
    case 'gepa.frontier':
      return table(list(data.cells), ['candidateId', 'candidate_id', 'id'], 'Candidate');
    case 'sft.checkpoints':
      return table(list(data.checkpoints), ['id', 'checkpointId'], 'Checkpoint');
    case 'sft.training_curves': {
      const ys = list(data.trainLoss).map(finite).filter((v): v is number => v !== null);
      const steps = list(data.steps).map(finite).filter((v): v is number => v !== null);
      const xs = steps.length === ys.length ? steps : ys.map((_, i) => i + 1);
      const last = ys.length ? ys[ys.length - 1] : null;
      return {
        sliceId: slice.sliceId,
        title,
        kind: 'curve',
        series: { xs, ys, xLabel: 'step', yLabel: 'loss' },
        label: last === null ? 'No points yet' : `${ys.length.toLocaleString('en-US')} points · last ${cellText('loss', last)}`,
      };
    }
    default:
      return { sliceId: slice.sliceId, title, kind: 'facts', facts: facts(data) };
  }
}

const GENERATION_KEYS = ['generation', 'iteration'];
const BEST_KEYS = ['best_train_reward', 'bestTrainReward', 'best_score', 'bestScore'];

function firstNumber(sources: Record<string, JsonValue>[], keys: string[]): number | null {
  for (const source of sources) {
    for (const key of keys) {
      const n = finite(source[key]);
      if (n !== null) return n;
    }
  }
  return null;
}

/**
 * The frontier's best score by generation, from the run's events: every event that reports a
 * generation (or iteration) and a best score, the highest score kept per generation.
 */
export function frontierSeries(events: readonly OptimizerEventEnvelope[]): Series | null {
  const best = new Map<number, number>();
  for (const e of events) {
    const snapshot = object(e.snapshot as JsonValue | undefined);
    const sources = [snapshot, object(e.delta as JsonValue), object(snapshot.summary)];
    const score = firstNumber(sources, BEST_KEYS);
    const generation = firstNumber(sources, GENERATION_KEYS);
    if (score === null || generation === null) continue;
    best.set(generation, Math.max(best.get(generation) ?? -Infinity, score));
  }
  if (best.size === 0) return null;
  const xs = [...best.keys()].sort((a, b) => a - b);
  return { xs, ys: xs.map((x) => best.get(x)!), xLabel: 'generation', yLabel: 'best score' };
}

/**
 * The indexes a drawing keeps: every point up to `2 × buckets`, else the first and the last and,
 * in each of `buckets` runs of points, the lowest and the highest (peaks and dips stay visible).
 */
function thinned(ys: number[], buckets: number): number[] {
  if (ys.length <= buckets * 2) return ys.map((_, i) => i);
  const out: number[] = [0];
  const size = ys.length / buckets;
  for (let b = 0; b < buckets; b += 1) {
    const start = Math.floor(b * size);
    const end = Math.min(ys.length, Math.floor((b + 1) * size));
    let lo = start;
    let hi = start;
    for (let i = start + 1; i < end; i += 1) {
      if (ys[i] < ys[lo]) lo = i;
      if (ys[i] > ys[hi]) hi = i;
    }
    for (const i of lo < hi ? [lo, hi] : [hi, lo]) if (i !== out[out.length - 1]) out.push(i);
  }
  if (out[out.length - 1] !== ys.length - 1) out.push(ys.length - 1);
  return out;
}

export interface Drawing {
  points: string;
  minY: number;
  maxY: number;
  minX: number;
  maxX: number;
  /** How many points the polyline has (at most about four per pixel column pair). */
  drawn: number;
}

/** The polyline of a series in a `width` × `height` box, thinned to about two points per pixel. */
export function drawSeries(series: Series, width: number, height: number): Drawing | null {
  const { xs, ys } = series;
  if (ys.length === 0) return null;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const y of ys) {
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  const minX = xs[0];
  const maxX = xs[xs.length - 1];
  const spanY = maxY - minY || 1;
  const spanX = maxX - minX || 1;
  const kept = thinned(ys, Math.max(1, Math.floor(width)));
  const at = (i: number) => {
    const x = ys.length === 1 ? width / 2 : ((xs[i] - minX) / spanX) * width;
    const y = ys.length === 1 && minY === maxY ? height / 2 : height - ((ys[i] - minY) / spanY) * height;
    return `${x.toFixed(1)},${y.toFixed(1)}`;
  };
  return { points: kept.map(at).join(' '), minY, maxY, minX, maxX, drawn: kept.length };
}
