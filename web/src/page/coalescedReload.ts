// A reload that many events ask for at once: one load in flight and at most one more asked for
// behind it, started no sooner than `gapMs` after the one before, so a stream of events costs a
// few loads a second and every load's answer is used. An answer is dropped only when what is
// asked for changed while it was loading (restart) or the reload was closed.

/** What a load is given: whether its answer is still wanted, asked once it has arrived. */
export type Load = (stillWanted: () => boolean) => Promise<unknown>;

/** The least time between the starts of two loads: at most four a second. */
export const RELOAD_GAP_MS = 250;

export class CoalescedReload {
  private running = false;
  private pending = false;
  private closed = false;
  private round = 0;
  private lastStart = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Who waits for the next load to start, and who waits for the one in flight.
  private waiting: (() => void)[] = [];
  private served: (() => void)[] = [];

  constructor(
    private load: Load,
    private readonly gapMs: number = RELOAD_GAP_MS,
  ) {}

  /**
   * Something changed: one more load after the one in flight, whose answer is still used. Settles
   * once a load started after this call has answered and its answer was used (or on close).
   */
  request(): Promise<void> {
    if (this.closed) return Promise.resolve();
    const done = new Promise<void>((resolve) => this.waiting.push(resolve));
    this.pending = true;
    this.pump();
    return done;
  }

  /** What is asked for changed (`load` reads it now): the answer in flight is dropped. */
  restart(load: Load = this.load): Promise<void> {
    this.load = load;
    this.round += 1;
    return this.request();
  }

  /** What the caller read itself makes the answer in flight older: it is dropped and loaded again. */
  supersede(): void {
    if (this.running) void this.restart();
  }

  /** No load starts from now on, and none in flight is used. */
  close(): void {
    this.closed = true;
    this.round += 1;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    for (const resolve of [...this.served, ...this.waiting]) resolve();
    this.served = [];
    this.waiting = [];
  }

  private pump(): void {
    if (this.closed || this.running || !this.pending || this.timer !== null) return;
    const wait = this.lastStart + this.gapMs - Date.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    this.pending = false;
    this.running = true;
    this.lastStart = Date.now();
    const round = this.round;
    this.served = this.waiting;
    this.waiting = [];
    const settled = () => {
      this.running = false;
      const served = this.served;
      this.served = [];
      // A dropped answer leaves its callers to the load the restart asked for.
      if (round === this.round) for (const resolve of served) resolve();
      else this.waiting.unshift(...served);
      this.pump();
    };
    let loading: Promise<unknown>;
    try {
      loading = this.load(() => !this.closed && round === this.round);
    } catch (error) {
      loading = Promise.reject(error);
    }
    // A load reports its own failures; one that throws still lets the next one start.
    loading.then(settled, settled);
  }
}
