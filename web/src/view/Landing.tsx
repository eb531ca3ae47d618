// The start page: pick a model, write the first message (or choose a folder first), and see
// the health of this installation.
import { useState } from 'react';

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
  bootError: string | null;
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
            <button onClick={props.onAccountChoice}>Continue without an account</button>
          </div>
        )}
      </section>
      {props.bootError && (
        <p className="error" role="alert" data-testid="boot-error">
          {props.bootError}
        </p>
      )}
      <Health services={shellServices} />
    </div>
  );
}
