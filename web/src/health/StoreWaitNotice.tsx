// What the window shows while the start waits for room to open its store: which disk, how much
// is free and what takes its room, and a Retry.
import { fullDiskNotice } from './healthSnapshot';

export function StoreWaitNotice({ words, onRetry }: { words: string; onRetry: () => void }) {
  return (
    <section className="panel" role="alert" data-testid="store-waits">
      <h2>The application cannot open its store</h2>
      <p className="warning" data-testid="store-waits-words">
        {fullDiskNotice(words)}
      </p>
      <p className="muted">It tries again every few seconds, and starts as usual once there is room.</p>
      <button className="primary" onClick={onRetry} data-testid="store-retry">
        Retry
      </button>
    </section>
  );
}
