import { describe, expect, it } from 'vitest';

import { curvePath, familySlices, sliceView } from './slices';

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
    ['gepa.frontier', { cells: [{ candidateId: 'c3', sequence: 9, trainReward: 0.8, coverage: 'full' }] }, { kind: 'rows', rows: ['c3 · trainReward 0.800 · coverage full'] }],
    ['gepa.candidates', { candidates: [{ id: null, sequence: 2, prompt: { text: 'x' }, accepted: true }] }, { kind: 'rows', rows: ['— · accepted true'] }],
    ['sft.checkpoints', { checkpoints: [{ id: 'ckpt_50', status: 'ready', ready: true }] }, { kind: 'rows', rows: ['ckpt_50 · status ready · ready true'] }],
    ['ro-ro.board', { phase: 'explore', tick: 7, cells: [] }, { kind: 'rows', rows: ['phase: explore', 'tick: 7'] }],
    ['sft.training_curves', { trainLoss: [0.9, null, 0.5], steps: [1, 2] }, { kind: 'curve', points: [0.9, 0.5], label: '2 points · last 0.500' }],
    ['eval.scorecard', { candidates: 'not a list' }, { kind: 'rows', rows: [] }],
  ])('shows %s', (sliceId, data, expected) => {
    expect(sliceView({ sliceId, data: data as never })).toMatchObject(expected);
  });

  it('draws a curve inside its box, the lowest point at the bottom', () => {
    expect(curvePath([2, 1, 3], 100, 10)).toBe('0.0,5.0 50.0,10.0 100.0,0.0');
    expect(curvePath([], 100, 10)).toBe('');
    expect(curvePath([4], 100, 10)).toBe('0.0,10.0');
  });
});
