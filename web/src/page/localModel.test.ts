import { describe, expect, it } from 'vitest';

import type { DevureModelHit, DevureStatus } from '../generated/commands';
import { blockerText, localModelBlocker, RUNTIME_MISSING, RUNTIME_REMEDY, type LocalModelState } from './localModel';

const status = (phase: string, detail: string | null = null) => ({ phase, detail }) as DevureStatus;
const folder = (runtimeReady: boolean) => ({ modelId: 'razavevi/Devure-XS-2.1-NVFP4-mlx', runtimeReady }) as DevureModelHit;
const state = (over: Partial<LocalModelState>): LocalModelState => ({ statusError: null, status: null, models: null, ...over });

describe('whether the local model can run here', () => {
  it('names what is missing and what to do, or nothing when nothing known stops it', () => {
    const missing = 'Orvex Desktop Devure resources are missing. Reinstall the app or set ORVEX_FORGEWAY_ROOT …';
    const cases: Array<[LocalModelState, string | null]> = [
      // This platform on a fresh data root: no runtime, no model.
      [state({ statusError: missing, models: [] }), `${RUNTIME_MISSING}, and Devure XS 2.1 is not downloaded`],
      [state({ statusError: missing, models: [folder(true)] }), RUNTIME_MISSING],
      [state({ status: status('ready'), models: [] }), 'Devure XS 2.1 is not downloaded'],
      [state({ status: status('not_installed', 'Devure XS is not installed') }), 'Devure XS 2.1 is not downloaded'],
      [state({ status: status('unavailable', 'Auto-start disabled (ORVEX_DEVURE_AUTO_START=0)'), models: [folder(true)] }), 'the local inference server does not start by itself (Auto-start disabled (ORVEX_DEVURE_AUTO_START=0))'],
      [state({ status: status('error', 'Timed out waiting for Devure at http://127.0.0.1:7333'), models: [folder(true)] }), 'the local inference server failed: Timed out waiting for Devure at http://127.0.0.1:7333'],
      [state({ status: status('ready'), models: [folder(true)] }), null],
      // Not known yet: nothing is claimed.
      [state({}), null],
      [state({ status: status('unloaded'), models: [folder(true), folder(false)] }), null],
    ];
    for (const [given, reason] of cases) expect(localModelBlocker(given, 'Devure XS 2.1')?.reason ?? null).toBe(reason);
  });

  it('says it in words a person can act on: no machine code, no advice to reinstall', () => {
    const blocker = localModelBlocker(state({ statusError: 'Orvex Desktop Devure resources are missing. Reinstall the app', models: [] }), 'Devure XS 2.1')!;
    expect(blocker.remedy).toBe(RUNTIME_REMEDY);
    const text = blockerText('Devure XS 2.1', blocker);
    expect(text).toMatch(/^Devure XS 2\.1 cannot run on this computer: the local inference runtime .* Choose another model/);
    expect(text).not.toMatch(/reinstall|codex_|_unavailable/i);
  });
});
