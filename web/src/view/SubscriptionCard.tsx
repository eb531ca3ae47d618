// The ChatGPT subscription card of the Models settings: where the sign-in stands, and connect,
// finish by pasting the redirect, cancel, reconnect or disconnect.
import { useEffect, useMemo, useState } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import { SubscriptionSignIn, type SubscriptionView } from '../page/subscription';

const STATE_LABELS: Record<string, string> = {
  disconnected: 'Not connected',
  authenticating: 'Signing in…',
  ready: 'Connected',
  expiring: 'Connected, expiring soon',
  expired: 'Sign-in expired',
  refresh_failed: 'Renewal failed',
};

export function SubscriptionCard() {
  const signIn = useMemo(() => new SubscriptionSignIn(bridge.codexOauth), []);
  const [view, setView] = useState<SubscriptionView>(signIn.current());
  const [redirect, setRedirect] = useState('');
  useEffect(() => {
    const stop = signIn.subscribe(setView);
    void signIn.refresh();
    return () => {
      stop();
      signIn.dispose();
    };
  }, [signIn]);

  const { status, attempt } = view;
  const action = status?.action ?? 'connect';
  return (
    <section className="card" data-testid="subscription-card" data-state={status?.state ?? 'unknown'}>
      <h3>ChatGPT subscription</h3>
      {view.needsSignIn && (
        <p className="error" role="alert">
          Reconnect ChatGPT subscription to keep using its models.
        </p>
      )}
      {status && (
        <p>
          <strong>{STATE_LABELS[status.state] ?? status.state}</strong>
          {status.accountHint && <span className="muted"> · {status.accountHint}</span>}
          {status.expiresAt && <span className="muted"> · until {status.expiresAt}</span>}
        </p>
      )}
      {status?.guidance && <p className="muted">{status.guidance}</p>}
      {view.error !== null && (
        <p className="error" role="alert">
          {errorText(view.error)}
        </p>
      )}
      {attempt ? (
        <>
          <p className="muted">
            Finish signing in in the browser. If it did not open, open{' '}
            <a href={attempt.authorizeUrl} target="_blank" rel="noreferrer">
              the sign-in page
            </a>
            .
          </p>
          {attempt.mode === 'manual' && (
            <div className="field">
              <span>Redirect URL</span>
              <input value={redirect} onChange={(e) => setRedirect(e.target.value)} placeholder="http://localhost:1455/auth/callback?code=…" data-testid="subscription-redirect" />
            </div>
          )}
          <div className="actions">
            {attempt.mode === 'manual' && (
              <button className="primary" disabled={!redirect.trim()} onClick={() => void signIn.completeManual(redirect.trim()).then(() => setRedirect(''))}>
                Finish sign-in
              </button>
            )}
            <button onClick={() => void signIn.cancel()} data-testid="subscription-cancel">
              Cancel
            </button>
          </div>
        </>
      ) : (
        <div className="actions">
          {(action === 'connect' || action === 'reauthenticate' || action === 'retry' || view.needsSignIn) && (
            <button className="primary" onClick={() => void signIn.begin()} data-testid="subscription-connect">
              {action === 'connect' ? 'Connect ChatGPT' : 'Reconnect'}
            </button>
          )}
          {status?.configured && (
            <button onClick={() => void signIn.disconnect()} data-testid="subscription-disconnect">
              Disconnect
            </button>
          )}
        </div>
      )}
    </section>
  );
}
