// Work the page spreads out so that the thread stays free for input and painting: work asked
// for by a change (a streamed piece of an answer) waits for the next frame, so that all the
// changes of one frame cost one pass; a pass runs for SLICE_MS at most, and what it leaves goes
// on in further slices between the page's other tasks.
export interface FrameJob {
  /** Works until `stop` says so; true while work is left. */
  run(stop: () => boolean): boolean;
}

const SLICE_MS = 32;
/** Work asked for at once (a view drawn for the first time) shares this much time per burst. */
const AT_ONCE_MS = 24;

const queue = new Set<FrameJob>();
let passAsked = false;
let burstEnd = -Infinity;

const clock = () => performance.now();

function askPass(nextFrame: boolean): void {
  if (passAsked) return;
  passAsked = true;
  const run = () => {
    passAsked = false;
    pass();
  };
  // The next slice is a timer, queued behind the page's other timers and input.
  const visible = typeof document === 'undefined' || document.visibilityState !== 'hidden';
  if (nextFrame && visible && typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, nextFrame ? 16 : 0);
}

function pass(): void {
  const end = clock() + SLICE_MS;
  const stop = () => clock() >= end;
  for (const job of [...queue]) {
    if (stop()) break;
    queue.delete(job);
    if (job.run(stop)) queue.add(job);
  }
  if (queue.size > 0) askPass(false);
}

/** Runs `job` in the next frame's pass. */
export function inNextFrame(job: FrameJob): void {
  queue.add(job);
  askPass(true);
}

/**
 * Runs `job` now while the current burst of such work has time left (a transcript opened draws
 * its first messages before it is painted), and what is left in the next passes.
 */
export function atOnce(job: FrameJob): void {
  const now = clock();
  if (now >= burstEnd + SLICE_MS) burstEnd = now + AT_ONCE_MS;
  if (now < burstEnd && !job.run(() => clock() >= burstEnd)) {
    queue.delete(job);
    return;
  }
  inNextFrame(job);
}

export function cancelWork(job: FrameJob): void {
  queue.delete(job);
}

/** Runs all the work asked for until none is left (for tests). */
export function finishWork(): void {
  while (queue.size > 0) {
    for (const job of [...queue]) {
      queue.delete(job);
      if (job.run(() => false)) queue.add(job);
    }
  }
}
