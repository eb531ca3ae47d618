import { describe, expect, it } from 'vitest';

import { notReadyFor, OPENROUTER_KEY_REQUIRED, SUBSCRIPTION_NOT_READY, type ReadinessPorts } from './readiness';

const ports = (key: boolean | Error, subscription: ReadinessPorts['subscriptionReady']): ReadinessPorts => ({
  openrouterKeyConfigured: () => (key instanceof Error ? Promise.reject(key) : Promise.resolve(key)),
  subscriptionReady: subscription,
});

describe('readiness before a send', () => {
  it.each([
    ['openrouter', ports(true, null), null],
    ['openrouter', ports(false, null), { message: OPENROUTER_KEY_REQUIRED, section: 'account' }],
    ['openrouter', ports(new Error('config unreadable'), null), { message: OPENROUTER_KEY_REQUIRED, section: 'account' }],
    ['chatgpt', ports(false, async () => ({ canUseModels: true })), null],
    ['chatgpt', ports(true, async () => ({ canUseModels: false, guidance: 'Sign in again' })), { message: 'Sign in again', section: 'models' }],
    ['chatgpt', ports(true, () => Promise.reject(new Error('down'))), { message: SUBSCRIPTION_NOT_READY, section: 'models' }],
    ['chatgpt', ports(true, null), null],
    ['local', ports(false, async () => null), null],
  ] as const)('%s target: %#', async (group, p, expected) => {
    expect(await notReadyFor(group, p)).toEqual(expected);
  });
});
