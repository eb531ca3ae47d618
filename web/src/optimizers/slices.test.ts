import { describe, expect, it } from 'vitest';

import type { OptimizerEventEnvelope } from '../bridge/optimizerRecords';
import { drawSeries, familySlices, frontierSeries, sliceView } from './slices';

describe('optimizer slices in a run visual', () => {
  it("reads the slices of the run's family", () => {
    expect(['gepa', 'eval', 'sft', 'ro-ro', 'dag.plan'].map(familySlices)).toEqual([
      ['gepa.candidates', 'gepa.frontier'],
      ['eval.scorecard'],
      ['sft.training_curves', 'sft.checkpoints'],
      ['ro-ro.board'],
      [],
    ]);
  });

  it.each([
    [
      'gepa.frontier',
      { cells: [{ candidateId: 'c3', sequence: 9, trainReward: 0.8, coverage: 'full' }] },
      { kind: 'table', table: { columns: ['Candidate', 'Train reward', 'Coverage'], rows: [['c3', '0.800', 'full']] } },
    ],
    [
      // A record made from a delta's candidate_id keeps "id": null; the candidate is still named.
      'gepa.candidates',
      { candidates: [{ id: null, candidate_id: 'cand-0', sequence: 2, generation: 1, score: 0.648, prompt: { text: 'x' }, accepted: true }] },
      { kind: 'table', table: { columns: ['Candidate', 'Generation', 'Score', 'Accepted'], rows: [['cand-0', '1', '0.648', 'yes']] } },
    ],
    [
      'sft.checkpoints',
      { checkpoints: [{ id: 'ckpt_50', status: 'not_ready', ready: false }, { id: 'ckpt_90', status: 'ready', ready: true, step: 90 }] },
      { kind: 'table', table: { columns: ['Checkpoint', 'Status', 'Ready', 'Step'], rows: [['ckpt_50', 'Not ready', 'no', '—'], ['ckpt_90', 'Ready', 'yes', '90']] } },
    ],
    ['ro-ro.board', { phase: 'explore_wide', tick: 7, cells: [], updatedAt: '2026-01-01T00:00:00Z' }, { kind: 'facts', facts: [['Phase', 'Explore wide'], ['Tick', '7'], ['Updated at', expect.stringMatching(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)]] }],
    ['sft.training_curves', { trainLoss: [0.9, null, 0.5], steps: [1, 2] }, { kind: 'curve', series: { xs: [1, 2], ys: [0.9, 0.5] }, label: '2 points · last 0.500' }],
    ['eval.scorecard', { candidates: 'not a list' }, { kind: 'table', table: { columns: ['Candidate'], rows: [] } }],
  ])('shows %s', (sliceId, data, expected) => {
    expect(sliceView({ sliceId, data: data as never })).toMatchObject(expected);
  });

  it('keeps every point of a 200,000-point loss curve and draws a few hundred of them, peaks included', () => {
    const trainLoss = Array.from({ length: 200_000 }, (_, i) => 2 - i / 100_000);
    trainLoss[123_457] = 9;
    const view = sliceView({ sliceId: 'sft.training_curves', data: { trainLoss } });
    if (view.kind !== 'curve') throw new Error(view.kind);
    expect(view.series.ys).toHaveLength(200_000);
    expect(view.label).toBe('200,000 points · last 0.000');
    const drawing = drawSeries(view.series, 240, 64)!;
    expect(drawing.drawn).toBeLessThanOrEqual(2 * 240 + 2);
    expect(drawing.maxY).toBe(9);
    // The spike is drawn at the top of the box.
    expect(drawing.points.split(' ').some((p) => p.endsWith(',0.0'))).toBe(true);
  });

  it('draws a series inside its box, the lowest point at the bottom', () => {
    expect(drawSeries({ xs: [1, 2, 3], ys: [2, 1, 3], xLabel: 'x', yLabel: 'y' }, 100, 10)?.points).toBe('0.0,5.0 50.0,10.0 100.0,0.0');
    expect(drawSeries({ xs: [], ys: [], xLabel: 'x', yLabel: 'y' }, 100, 10)).toBeNull();
    expect(drawSeries({ xs: [1], ys: [4], xLabel: 'x', yLabel: 'y' }, 100, 10)?.points).toBe('50.0,5.0');
  });

  it("takes the frontier's best score by generation from the run's events", () => {
    const event = (type: string, delta: object, snapshot?: object) => ({ type, delta, ...(snapshot ? { snapshot } : {}) }) as unknown as OptimizerEventEnvelope;
    const events = [
      event('frontier.updated', { generation: 1, best_train_reward: 0.6 }),
      event('gepa.generation.completed', { generation: 2, bestScore: 0.7 }),
      event('frontier.updated', {}, { bestScore: 0.75, summary: { iteration: 2 } }),
      event('candidate.evaluated', { generation: 3, score: 0.9 }),
    ];
    expect(frontierSeries(events)).toMatchObject({ xs: [1, 2], ys: [0.6, 0.75] });
    expect(frontierSeries([event('candidate.evaluated', { score: 1 })])).toBeNull();
  });
});
