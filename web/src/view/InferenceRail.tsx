// The inference side rail beside a conversation on the local model: the inference monitor,
// folded away to a narrow strip when closed. Whether it is open is kept in the web view's storage.
import { useState } from 'react';

import { inferenceRailOpen, setInferenceRailOpen } from '../page/inferenceRail';
import { InferenceMonitor } from './InferenceMonitor';

export function InferenceRail() {
  const [open, setOpen] = useState(() => inferenceRailOpen(window.localStorage));
  const toggle = () => {
    setInferenceRailOpen(window.localStorage, !open);
    setOpen(!open);
  };
  return (
    <aside className={`inference-rail${open ? ' open' : ''}`} data-testid="inference-rail" data-open={open ? 'true' : 'false'}>
      <button className="icon" onClick={toggle} aria-expanded={open} title={open ? 'Hide inference' : 'Show inference'} data-testid="inference-rail-toggle">
        {open ? '›' : '‹'} Inference
      </button>
      {open && <InferenceMonitor keep={60} />}
    </aside>
  );
}
