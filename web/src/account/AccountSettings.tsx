// Settings → Account: who is signed in, the browser sign-in, signing out and billing. Parts of
// it appear only when this build answers the commands behind them.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import { ErrorLine, isRegistered, useGuard } from '../page2/shared';
import { realClock, signIn, type SignInOutcome } from './signIn';

interface Summary {
  signedIn?: boolean;
  state?: string;
  displayName?: string;
  email?: string;
  plan?: { displayName?: string; tier?: string };
  billing?: { upgradeTier?: string };
  error?: string;
}

export const BILLING_REFRESH_MS = 4_000;

export function AccountSettings() {
  const [summary, setSummary] = useState<Summary | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [outcome, setOutcome] = useState<SignInOutcome | null>(null);
  const [error, guard] = useGuard();
  const abort = useRef<AbortController | null>(null);
  const canSignIn = isRegistered('account_begin_sign_in') && isRegistered('account_poll_sign_in');

  const load = useCallback(async () => {
    if (!isRegistered('account_get_summary')) return;
    const s = await guard(bridge.account.getSummary() as Promise<Summary>);
    if (s) setSummary(s);
  }, [guard]);

  useEffect(() => {
    void load();
  }, [load]);
  // Leaving the view ends a sign-in in progress.
  useEffect(() => () => abort.current?.abort(), []);

  const begin = async () => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    setSigningIn(true);
    setOutcome(null);
    const result = await guard(
      signIn(
        {
          begin: () => bridge.account.beginSignIn(),
          poll: () => bridge.account.pollSignIn(),
          cancel: () => (isRegistered('account_cancel_sign_in') ? bridge.account.cancelSignIn() : Promise.resolve()),
        },
        realClock,
        controller.signal,
      ),
    );
    setSigningIn(false);
    if (result) setOutcome(result);
    await load();
  };

  const billing = async (action: 'upgrade' | 'manage') => {
    await guard(bridge.account.openBilling(action, summary?.billing?.upgradeTier));
    if (isRegistered('account_refresh')) {
      setTimeout(() => {
        void guard(bridge.account.refresh() as Promise<Summary>).then((s) => s && setSummary(s));
      }, BILLING_REFRESH_MS);
    }
  };

  return (
    <section className="panel" data-testid="settings-account">
      <h2>Account</h2>
      <ErrorLine error={error} />
      {summary && (
        <p data-testid="account-summary">
          {summary.signedIn ? `Signed in${summary.displayName ? ` as ${summary.displayName}` : ''}${summary.email ? ` (${summary.email})` : ''}` : 'Not signed in'}
          {summary.plan?.displayName ? ` · ${summary.plan.displayName}` : ''}
          {summary.error ? ` · ${summary.error}` : ''}
        </p>
      )}
      {outcome === 'expired' && <p className="failure">The sign-in request expired. Start it again.</p>}
      {outcome === 'active' && (
        <p className="muted" data-testid="account-signed-in">
          Signed in.
        </p>
      )}
      <div className="actions">
        {canSignIn && !summary?.signedIn && !signingIn && (
          <button onClick={() => void begin()} data-testid="account-sign-in">
            Sign in with the browser
          </button>
        )}
        {signingIn && (
          <>
            <span className="muted">Waiting for the browser…</span>
            <button onClick={() => abort.current?.abort()}>Cancel</button>
          </>
        )}
        {summary?.signedIn && isRegistered('account_sign_out') && (
          <button onClick={async () => (await guard(bridge.account.signOut())) !== undefined && (await load())}>Sign out</button>
        )}
        <button onClick={() => void billing('upgrade')}>Upgrade</button>
        <button onClick={() => void billing('manage')}>Manage billing</button>
      </div>
    </section>
  );
}
