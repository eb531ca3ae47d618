import { describe, expect, it } from 'vitest';

import { eventWords, localTime, runFailure, usageText, words } from './present';

describe('optimizer views in words', () => {
  it.each([
    ['not_installed', 'Not installed'],
    ['trainReward', 'Train reward'],
    ['cost_usd', 'Cost USD'],
    ['ready', 'Ready'],
    ['', ''],
  ])('spells %j as %j', (raw, said) => expect(words(raw)).toBe(said));

  it.each([
    ['optimizer.run.failed', 'Run failed'],
    ['sft.checkpoint.ready', 'Checkpoint ready'],
    ['candidate.full_train_evaluated', 'Candidate full train evaluated'],
    ['gepa.run.finished', 'Run finished'],
    ['optimizer.recipe.diagnostic', 'Recipe diagnostic'],
  ])('names the event %s "%s"', (type, said) => expect(eventWords(type)).toBe(said));

  it('gives times in local time to the second, a time without an offset being UTC', () => {
    const local = (ms: number) => {
      const d = new Date(ms);
      const p = (n: number) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
    };
    const at = Date.UTC(2026, 11, 17, 22, 44, 50);
    expect(localTime('2026-12-17T22:44:50.5625632')).toBe(local(at));
    expect(localTime('2026-12-17T22:44:50Z')).toBe(local(at));
    expect(localTime('2026-12-18T00:14:50+01:30')).toBe(local(at));
    expect(localTime(null)).toBe('—');
    expect(localTime('yesterday')).toBe('yesterday');
  });

  it('tells usage as reported: only the counters reported, the cost or that it is unknown, the approved cap', () => {
    const usage = (over: object) => ({ promptTokens: 0, completionTokens: 0, rollouts: 0, wallTimeMs: 0, extra: {}, ...over });
    expect(usageText(usage({}))).toBeNull();
    expect(usageText(usage({ costUsd: 0.12, rollouts: 8, wallTimeMs: 15000 }))).toBe('$0.12 spent · 8 rollouts · 15 s of work');
    expect(usageText(usage({ promptTokens: 1200, extra: { costTelemetryComplete: false, paidComputeApproval: { cap: { maxCostUsdMicros: 2450000, maxRollouts: 240 } } } }))).toBe(
      'cost not reported · 1,200 prompt tokens · approved up to $2.45 and 240 rollouts',
    );
  });

  it("tells why a run failed from its error, adding its newest diagnostic that says more; not for a run that did not fail", () => {
    const diagnostic = { type: 'optimizer.recipe.diagnostic', level: 'error', delta: {}, error: { message: 'Traceback: boom' } } as never;
    const failed = { type: 'optimizer.run.failed', level: 'error', delta: {}, error: { message: 'exited with 1' } } as never;
    expect(runFailure({ status: 'failed', error: { message: 'exited with 1' } }, [diagnostic, failed])).toEqual({ reason: 'exited with 1', diagnostic: 'Traceback: boom' });
    expect(runFailure({ status: 'failed' }, [diagnostic])).toEqual({ reason: 'Traceback: boom', diagnostic: null });
    expect(runFailure({ status: 'failed' })).toEqual({ reason: 'The run failed without a stored reason', diagnostic: null });
    expect(runFailure({ status: 'cancelled', error: { message: 'paid-compute cap exceeded: rollout_cap_exceeded' } })?.reason).toBe('paid-compute cap exceeded: rollout_cap_exceeded');
    expect(runFailure({ status: 'interrupted', error: { message: 'the application closed while the run ran', reason: 'application_exit' } })?.reason).toBe('the application closed while the run ran');
    expect(runFailure({ status: 'completed', error: { message: 'an earlier trouble' } })).toBeNull();
    expect(runFailure({ status: 'running', error: { message: 'a passing trouble' } })).toBeNull();
    // A cloud run the service no longer knows says so while it still reads running.
    const lost = { code: 'run_not_found', message: 'The cloud optimizer service no longer knows this run' };
    expect(runFailure({ status: 'running', error: lost })).toEqual({ reason: lost.message, diagnostic: null });
    // So does a run whose service has not answered for a while.
    const silent = { code: 'service_not_answering', message: 'The hosted exploration service has not answered since 14:02:11' };
    expect(runFailure({ status: 'running', error: silent })).toEqual({ reason: silent.message, diagnostic: null });
  });
});
