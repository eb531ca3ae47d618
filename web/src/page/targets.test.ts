import { describe, expect, it } from 'vitest';

import { CHATGPT_ENDPOINT, OPENROUTER_ENDPOINT, providerEndpoints, sessionStartRequest, storedEffort, targetOf, targetOfAttachment } from './targets';

const limits = { devureXs: 150001, devureS: 250002, luna: 250003 };
const endpoints = { cloud: 'https://cloud/v1', chatgpt: 'https://chatgpt/codex', openrouter: 'https://openrouter/v1', devure: null };
const context = { sessionId: 's', workspace: '/w', approvalPolicy: 'untrusted', sandbox: 'workspace-write', limits, endpoints };

describe('model targets', () => {
  it.each([
    ['local-devure', { providerName: 'local-devure', baseUrl: 'http://127.0.0.1:7333', autoCompactTokenLimit: 150001 }],
    ['openrouter-luna', { providerName: 'openrouter', providerEnvKey: 'OPENROUTER_API_KEY', autoCompactTokenLimit: 250003 }],
    ['openrouter-muse-spark', { autoCompactTokenLimit: 250000 }],
    ['openrouter-devure-s', { autoCompactTokenLimit: 250002 }],
    ['chatgpt-sol', { providerName: 'openai-codex-oauth', providerEnvKey: '', autoCompactTokenLimit: 250003, serviceTier: 'default' }],
    ['orvex-cloud-devure-s', { providerName: 'orvex-cloud', model: 'openrouter/razavevi/devure-s-2.1', autoCompactTokenLimit: 250002 }],
  ])('%s carries its provider and compaction limit', (id, expected) => {
    expect(sessionStartRequest(targetOf(id), context)).toMatchObject({ sessionId: 's', workspace: '/w', approvalPolicy: 'untrusted', sandbox: 'workspace-write', ...expected });
  });

  it('falls back to the local target for a hosted research session and to the knob default for a stray value', () => {
    expect(targetOf('vantel-sync').id).toBe('local-devure');
    const store = new Map([['orvex.models.chatgpt-sol.reasoning', 'turbo'], ['orvex.devureThinking', 'none']]);
    const kv = { getItem: (k: string) => store.get(k) ?? null, setItem: () => undefined };
    expect(storedEffort(kv, targetOf('chatgpt-sol'))).toBe('medium');
    expect(storedEffort(kv, targetOf('local-devure'))).toBe('none');
  });

  it('finds the target of a recorded attachment by provider and model', () => {
    expect(targetOfAttachment('local-devure', 'razavevi/Devure-XS-2.1-NVFP4-mlx')?.id).toBe('local-devure');
    expect(targetOfAttachment('orvex-cloud', 'openrouter/razavevi/devure-s-2.1')?.id).toBe('orvex-cloud-devure-s');
    expect(targetOfAttachment('openrouter', 'razavevi/devure-s-2.1')?.id).toBe('openrouter-devure-s');
    expect(targetOfAttachment('openrouter', 'razavevi/Devure-XS-2.1-NVFP4-mlx')).toBeNull();
  });

  it('takes the cloud and local endpoints from what the application reports', () => {
    expect(providerEndpoints('https://backend.example//', 'http://127.0.0.1:9000')).toEqual({ cloud: 'https://backend.example/v1', chatgpt: CHATGPT_ENDPOINT, openrouter: OPENROUTER_ENDPOINT, devure: 'http://127.0.0.1:9000' });
    const request = sessionStartRequest(targetOf('local-devure'), { ...context, endpoints: providerEndpoints(null, undefined) });
    expect(request.baseUrl).toBe('http://127.0.0.1:7333');
  });
});
