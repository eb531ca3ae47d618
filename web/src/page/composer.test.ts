import { describe, expect, it } from 'vitest';

import { addImages, approvalModeStep, attachmentKey, MAX_IMAGES, modelSwitchPlan, policyDiffers } from './composer';
import { targetOf } from './targets';

const image = (n: number) => ({ path: `/shots/${n}.png`, name: `${n}.png`, previewUrl: `data:image/png;base64,${n}` });

describe('composer images', () => {
  it('keeps each path once and at most four, the first chosen first', () => {
    const kept = addImages([image(1), image(2)], [image(2), image(3), image(4), image(5), image(6)]);
    expect(kept.map((i) => i.name)).toEqual(['1.png', '2.png', '3.png', '4.png']);
    expect(kept).toHaveLength(MAX_IMAGES);
    expect(addImages(kept, [image(7)])).toEqual(kept);
  });
});

describe('model switch', () => {
  const luna = attachmentKey('openrouter', 'openai/gpt-5.6-luna');
  const local = attachmentKey('local-devure', 'razavevi/Devure-XS-2.1-NVFP4-mlx');
  it.each([
    ['first send of a conversation', null, luna, true, false],
    ['same model again', luna, luna, true, false],
    ['another model on a conversation with history', luna, local, true, true],
    ['another model on an empty conversation', luna, local, false, false],
  ])('%s', (_, previous, next, hasHistory, compact) => {
    expect(modelSwitchPlan({ previous, next, target: targetOf('openrouter-luna'), hasHistory, pendingImages: 0 })).toEqual({ refused: null, compactBeforeModelSwitch: compact });
  });

  it('refuses a model without image input while images wait to be sent', () => {
    const plan = modelSwitchPlan({ previous: luna, next: local, target: targetOf('local-devure'), hasHistory: true, pendingImages: 2 });
    expect(plan.refused).toMatch(/^Devure XS 2\.1 cannot read images/);
    expect(modelSwitchPlan({ previous: local, next: luna, target: targetOf('openrouter-luna'), hasHistory: true, pendingImages: 2 }).refused).toBeNull();
  });
});

describe('approval mode changes', () => {
  it('applies to the next conversation, waits for a running one, closes an idle one', () => {
    expect(approvalModeStep(null)).toBe('none');
    expect(approvalModeStep({ status: 'running' })).toBe('defer');
    expect(approvalModeStep({ status: 'waiting' })).toBe('defer');
    expect(approvalModeStep({ status: 'ready' })).toBe('close');
  });

  it('tells a stored attachment made under another mode, absent values being the defaults', () => {
    const ask = { approvalPolicy: 'untrusted', sandboxMode: 'workspace-write' };
    expect(policyDiffers({}, ask)).toBe(false);
    expect(policyDiffers({ approvalPolicy: 'never', sandbox: 'danger-full-access' }, ask)).toBe(true);
    expect(policyDiffers({ approvalPolicy: 'untrusted', sandbox: 'danger-full-access' }, ask)).toBe(true);
  });
});
