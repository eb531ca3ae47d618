import { describe, expect, it } from 'vitest';
import type { AccountSummary } from '../generated/commands';
import { summaryFacts } from './AccountSettings';

const base = { signedIn: true, state: 'active', environment: 'prod', source: 'cloud', billing: {}, catalog: [], stale: false } as AccountSummary;

describe('account summary facts', () => {
  it('shows the allowance only for a metered plan, and marks stale figures', () => {
    const plan = { name: 'Pro', source: 'cloud', usedUsd: 1.5, monthlyAllowanceUsd: 20, resetsAt: '2026-02-01' };
    expect(summaryFacts({ ...base, plan: { ...plan, metered: true }, lastUpdated: '2026-01-05T10:00:00+00:00', stale: true })).toEqual([
      ['Allowance', '$1.50 of $20.00 used · resets 2026-02-01'],
      ['Last updated', '2026-01-05T10:00:00+00:00 (stale)'],
    ]);
    expect(summaryFacts({ ...base, plan: { ...plan, metered: false } })).toEqual([]);
    expect(summaryFacts({ ...base, plan: { ...plan, metered: true, usedUsd: null } })[0][1]).toMatch(/^unknown of \$20.00/);
  });
});
