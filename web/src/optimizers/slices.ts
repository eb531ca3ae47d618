// What an optimizer run visual shows of its family's state slices: which slices each algorithm
// family reads, and each slice turned into a titled list of short rows (candidates, frontier
// cells, scorecard entries, checkpoints, the board) or a curve.
import type { OptimizerStateSlice } from '../bridge/optimizerRecords';
import type { JsonValue } from '../generated/commands';

const FAMILY_SLICES: Record<string, string[]> = {
  gepa: ['gepa.candidates', 'gepa.frontier'],
  eval: ['eval.scorecard'],
  sft: ['sft.training_curves', 'sft.checkpoints'],
  'ro-ro': ['ro-ro.board'],
};

export function familySlices(algorithmId: string): string[] {
  return FAMILY_SLICES[algorithmId] ?? [];
}

export type SliceView = { sliceId: string; title: string; kind: 'rows'; rows: string[] } | { sliceId: string; title: string; kind: 'curve'; points: number[]; label: string };

function object(value: JsonValue | undefined): Record<string, JsonValue> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : {};
}

function list(value: JsonValue | undefined): JsonValue[] {
  return Array.isArray(value) ? value : [];
}

function scalar(value: JsonValue): string | null {
  if (typeof value === 'number') return Number.isInteger(value) ? String(value) : value.toFixed(3);
  if (typeof value === 'string') return value.length > 40 ? `${value.slice(0, 40)}…` : value;
  if (typeof value === 'boolean') return String(value);
  return null;
}

/** One row: the item's name, then up to four of its other plain members. */
export function itemRow(item: JsonValue, nameKeys: string[] = ['id', 'candidateId']): string {
  const o = object(item);
  const nameKey = nameKeys.find((k) => typeof o[k] === 'string' || typeof o[k] === 'number');
  const name = nameKey ? String(o[nameKey]) : '—';
  const rest = Object.entries(o)
    .filter(([k]) => k !== nameKey && k !== 'sequence')
    .map(([k, v]) => [k, scalar(v)] as const)
    .filter((e): e is readonly [string, string] => e[1] !== null)
    .slice(0, 4)
    .map(([k, v]) => `${k} ${v}`);
  return rest.length ? `${name} · ${rest.join(' · ')}` : name;
}

const TITLES: Record<string, string> = {
  'gepa.candidates': 'Candidates',
  'gepa.frontier': 'Frontier',
  'eval.scorecard': 'Scorecard',
  'sft.training_curves': 'Training loss',
  'sft.checkpoints': 'Checkpoints',
  'ro-ro.board': 'Board',
};

export function sliceView(slice: Pick<OptimizerStateSlice, 'sliceId' | 'data'>): SliceView {
  const data = object(slice.data);
  const title = TITLES[slice.sliceId] ?? slice.sliceId;
  switch (slice.sliceId) {
    case 'gepa.candidates':
    case 'eval.scorecard':
      return { sliceId: slice.sliceId, title, kind: 'rows', rows: list(data.candidates).map((c) => itemRow(c)) };
    case 'gepa.frontier':
      return { sliceId: slice.sliceId, title, kind: 'rows', rows: list(data.cells).map((c) => itemRow(c, ['candidateId', 'candidate_id', 'id'])) };
    case 'sft.checkpoints':
      return { sliceId: slice.sliceId, title, kind: 'rows', rows: list(data.checkpoints).map((c) => itemRow(c)) };
    case 'sft.training_curves': {
      const points = list(data.trainLoss).filter((v): v is number => typeof v === 'number' && Number.isFinite(v));
      const last = points.length ? points[points.length - 1] : null;
      return { sliceId: slice.sliceId, title, kind: 'curve', points, label: last === null ? 'no points yet' : `${points.length} points · last ${scalar(last)}` };
    }
    default:
      return {
        sliceId: slice.sliceId,
        title,
        kind: 'rows',
        rows: Object.entries(data)
          .map(([k, v]) => [k, scalar(v)] as const)
          .filter((e) => e[1] !== null)
          .map(([k, v]) => `${k}: ${v}`),
      };
  }
}

/** The polyline points of a curve drawn in a `width` × `height` box. */
export function curvePath(points: number[], width: number, height: number): string {
  if (points.length === 0) return '';
  const min = Math.min(...points);
  const span = Math.max(...points) - min || 1;
  const step = points.length > 1 ? width / (points.length - 1) : 0;
  return points.map((p, i) => `${(i * step).toFixed(1)},${(height - ((p - min) / span) * height).toFixed(1)}`).join(' ');
}
