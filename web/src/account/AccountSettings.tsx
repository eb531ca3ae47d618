// Settings → Account: who is signed in, the browser sign-in, signing out and billing. Parts of
// it appear only when this build answers the commands behind them.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { AccountSummary } from '../generated/commands';
import { isRegistered } from '../page/registered';
import { ErrorLine, useGuard } from '../view/common';
import { realClock, signIn, type SignInOutcome } from './signIn';

export const BILLING_REFRESH_MS = 4_000;

function summaryLine(summary: AccountSummary): string {
  const who = summary.displayName ?? summary.email ?? summary.accountId;
  const head = summary.signedIn ? `Signed in${who ? ` as ${who}` : ''}` : `Not signed in (${summary.state})`;
  const plan = summary.plan ? ` · ${summary.plan.name}${summary.plan.source === 'dev_seed' ? ' (development plan)' : ''}` : '';
  return `${head}${plan}${summary.error ? ` · ${summary.error}` : ''}`;
}

function money(usd: number): string {
  return `$${usd.toFixed(2)}`;
}

/** The facts of the summary beyond the first line: organisation, allowance, cloud usage, freshness. */
export function summaryFacts(summary: AccountSummary): Array<[string, string]> {
  const facts: Array<[string, string]> = [];
  if (summary.organization) {
    const org = summary.organization;
    facts.push(['Organization', `${org.displayName ?? org.id}${org.role ? ` (${org.role})` : ''}`]);
  }
  const plan = summary.plan;
  if (plan?.metered && plan.monthlyAllowanceUsd !== undefined) {
    const used = plan.usedUsd === null ? 'unknown' : money(plan.usedUsd);
    facts.push(['Allowance', `${used} of ${money(plan.monthlyAllowanceUsd)} used${plan.resetsAt ? ` · resets ${plan.resetsAt}` : ''}`]);
  }
  const usage = summary.cloudUsage;
  if (usage) {
    const w = (label: string, x: { events: number; costUsd: number }) => `${label} ${x.events} requests, ${money(x.costUsd)}`;
    facts.push(['Cloud usage', [w('today', usage.today), w('7 days', usage.sevenDays), w('30 days', usage.thirtyDays)].join(' · ')]);
  }
  if (summary.lastUpdated) facts.push(['Last updated', `${summary.lastUpdated}${summary.stale ? ' (stale)' : ''}`]);
  return facts;
}

export function AccountSettings() {
  const [summary, setSummary] = useState<AccountSummary | null>(null);
  const [link, setLink] = useState<string | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [outcome, setOutcome] = useState<SignInOutcome | null>(null);
  const [error, guard] = useGuard();
  const abort = useRef<AbortController | null>(null);
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const canSignIn = isRegistered('account_begin_sign_in') && isRegistered('account_poll_sign_in');

  const load = useCallback(async () => {
    if (!isRegistered('account_get_summary')) return;
    const s = await guard(bridge.account.getSummary());
    if (s) setSummary(s);
  }, [guard]);

  useEffect(() => {
    void load();
  }, [load]);
  // Leaving the view ends a sign-in in progress.
  useEffect(
    () => () => {
      abort.current?.abort();
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
    },
    [],
  );

  const begin = async () => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    setSigningIn(true);
    setOutcome(null);
    const result = await guard(
      signIn(
        {
          begin: async () => {
            const started = await bridge.account.beginSignIn();
            setLink(started.verificationUri);
            return started;
          },
          poll: () => bridge.account.pollSignIn(),
          cancel: () => (isRegistered('account_cancel_sign_in') ? bridge.account.cancelSignIn() : Promise.resolve()),
        },
        realClock,
        controller.signal,
      ),
    );
    setSigningIn(false);
    setLink(null);
    if (result) setOutcome(result);
    await load();
  };

  const billing = async (action: 'upgrade' | 'manage') => {
    await guard(bridge.account.openBilling(action, summary?.billing.upgradeTier));
    if (isRegistered('account_refresh')) {
      if (refreshTimer.current) clearTimeout(refreshTimer.current);
      refreshTimer.current = setTimeout(() => {
        refreshTimer.current = null;
        void guard(bridge.account.refresh()).then((s) => s && setSummary(s));
      }, BILLING_REFRESH_MS);
    }
  };

  return (
    <section className="card" data-testid="account-card">
      <h3>Orvex Cloud account</h3>
      <ErrorLine error={error} />
      {summary && <p data-testid="account-summary">{summaryLine(summary)}</p>}
      {summary?.signedIn && summaryFacts(summary).length > 0 && (
        <dl className="facts" data-testid="account-facts">
          {summaryFacts(summary).map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
      {outcome === 'expired' && <p className="failure">The sign-in request expired. Start it again.</p>}
      {outcome === 'active' && (
        <p className="muted" data-testid="account-signed-in">
          Signed in.
        </p>
      )}
      <div className="actions">
        {canSignIn && !summary?.signedIn && !signingIn && (
          <button className="primary" onClick={() => void begin()} data-testid="account-sign-in">
            Sign in with the browser
          </button>
        )}
        {signingIn && (
          <>
            <span className="muted">Finish signing in in your browser{link ? `: ${link}` : '…'}</span>
            <button onClick={() => abort.current?.abort()}>Cancel</button>
          </>
        )}
        {summary?.signedIn && isRegistered('account_sign_out') && (
          <button onClick={async () => (await guard(bridge.account.signOut())) !== undefined && (await load())}>Sign out</button>
        )}
        {summary?.signedIn && isRegistered('account_open_billing') && (
          <>
            <button onClick={() => void billing('upgrade')}>Upgrade</button>
            <button onClick={() => void billing('manage')}>Manage billing</button>
          </>
        )}
      </div>
    </section>
  );
}
