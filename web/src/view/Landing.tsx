// The start page: pick a model, write the first message (or choose a folder first), the account
// choice until it was made once, and the health of this installation with its device usage.
import { useState } from 'react';

import { HealthSnapshotPanel } from '../health/HealthSnapshotPanel';
import type { HealthSnapshot } from '../health/healthSnapshot';
import { Health } from './Health';
import { ModelPicker, type ModelPickerProps } from './ModelPicker';
import { shellServices } from './services';

export interface LandingProps {
  knobs: ModelPickerProps;
  canStart: boolean;
  onStart: (prompt: string) => void;
  onChooseFolder: (() => void) | null;
  accountChoiceMade: boolean;
  onAccountChoice: () => void;
  /** Signs in to Orvex Cloud (the account settings); null when this build cannot. */
  onSignIn: (() => void) | null;
  bootError: string | null;
  health: HealthSnapshot;
}

export function Landing(props: LandingProps) {
  const { knobs, canStart } = props;
  const [draft, setDraft] = useState('');
  const start = () => {
    const text = draft.trim();
    if (!text || !canStart) return;
    setDraft('');
    props.onStart(text);
  };
  return (
    <div className="landing" data-testid="landing">
      <section className="start card">
        <h2>What should the agent work on?</h2>
        <div className="picker">
          <ModelPicker {...knobs} />
          {props.onChooseFolder && (
            <button onClick={props.onChooseFolder} data-testid="landing-choose-folder">
              Choose folder…
            </button>
          )}
        </div>
        <textarea
          rows={4}
          value={draft}
          disabled={!canStart}
          placeholder={canStart ? 'Describe the task' : 'The coding agent is not available in this build'}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              start();
            }
          }}
          data-testid="landing-composer"
        />
        <div className="actions">
          <button className="primary" disabled={!canStart || !draft.trim()} onClick={start}>
            Start
          </button>
        </div>
        {!props.accountChoiceMade && (
          <div className="account-choice">
            <span>Sign in to Orvex Cloud for hosted models, or keep working on this computer.</span>
            {props.onSignIn && (
              <button className="primary" onClick={props.onSignIn} data-testid="landing-sign-in">
                Sign in
              </button>
            )}
            <button onClick={props.onAccountChoice}>Continue without an account</button>
          </div>
        )}
      </section>
      {props.bootError && (
        <p className="error" role="alert" data-testid="boot-error">
          {props.bootError}
        </p>
      )}
      <HealthSnapshotPanel snapshot={props.health} />
      <Health services={shellServices} />
    </div>
  );
}
