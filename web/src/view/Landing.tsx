// The start page: pick a model, write the first message (or choose a folder first), the account
// choice until it was made once, and the health of this installation with its device usage. The
// installation's card and the core diagnostics read the database once, together, so both show
// the same moment. The first message being written is kept in the window's drafts.
import { useMemo } from 'react';

import { HealthSnapshotPanel } from '../health/HealthSnapshotPanel';
import { healthSnapshot, type StartupAnswers } from '../health/healthSnapshot';
import { textSlot, useDraft } from '../page/drafts';
import { Health } from './Health';
import { ModelPicker, type ModelPickerProps } from './ModelPicker';
import { sharedReads, shellServices } from './services';
import { useLoad } from './common';

const LANDING_PROMPT = textSlot('landing:prompt', 'A first message being written to the agent');

export interface LandingProps {
  knobs: ModelPickerProps;
  canStart: boolean;
  /** Why the chosen model cannot run here and what to do, told before a start; null when nothing known stops it. */
  blocker: string | null;
  onStart: (prompt: string) => void;
  onChooseFolder: (() => void) | null;
  accountChoiceMade: boolean;
  onAccountChoice: () => void;
  /** Signs in to Orvex Cloud (the account settings); null when this build cannot. */
  onSignIn: (() => void) | null;
  bootError: string | null;
  /** The start-up answers the installation's card is built from (its database part is read here). */
  answers: StartupAnswers;
}

export function Landing(props: LandingProps) {
  const { knobs, canStart } = props;
  const [draft, setDraft] = useDraft(LANDING_PROMPT);
  const services = useMemo(() => sharedReads(shellServices), []);
  const [diagnostics] = useLoad(services.diagnostics, [services]);
  const [legacy] = useLoad(services.legacyCandidates, [services]);
  const health = healthSnapshot({
    ...props.answers,
    diagnostics: diagnostics.state === 'ready' ? diagnostics.value : null,
    legacy: legacy.state === 'ready' ? legacy.value : null,
  });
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
        {props.blocker && (
          <p className="warning" role="status" data-testid="target-blocker">
            {props.blocker}
          </p>
        )}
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
      <HealthSnapshotPanel snapshot={health} />
      <Health services={services} />
    </div>
  );
}
