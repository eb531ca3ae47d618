// A reload that many events ask for at once: one load in flight and at most one more asked for
// behind it, started no sooner than `gapMs` after the one before, so a stream of events costs a
// few loads a second and every load's answer is used. When what is asked for changes (a search,
// a selection, the view's own write) the answer in flight is dropped and a new load starts at
// once; closing drops every answer.

/** What a load is given: whether its answer is still wanted, asked once it has arrived. */
export type Load = (stillWanted: () => boolean) => Promise<unknown>;

/** The least time between the starts of two loads: at most four a second. */
export const RELOAD_GAP_MS = 250;

export class CoalescedReload {
  private pending = false;
  private closed = false;
  private round = 0;
  private lastStart = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;
  // Who waits for the next load to start.
  private waiting: (() => void)[] = [];
  // The load whose answer is wanted, with who waits for it.
  private flight: { round: number; served: (() => void)[] } | null = null;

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

  /**
   * What is asked for changed (`load` reads it now): the answer in flight is dropped, its callers
   * left to a new load that starts at once. Settles as `request` does.
   */
  restart(load: Load = this.load): Promise<void> {
    this.load = load;
    this.round += 1;
    if (this.flight) this.waiting.unshift(...this.flight.served);
    this.flight = null;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.lastStart = Number.NEGATIVE_INFINITY;
    return this.request();
  }

  /** What the caller read itself makes the answer in flight older: it is dropped and loaded again. */
  supersede(): void {
    if (this.flight) void this.restart();
  }

  /** No load starts from now on, and none in flight is used. */
  close(): void {
    this.closed = true;
    this.round += 1;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    for (const resolve of [...(this.flight?.served ?? []), ...this.waiting]) resolve();
    this.flight = null;
    this.waiting = [];
  }

  private pump(): void {
    if (this.closed || this.flight || !this.pending || this.timer !== null) return;
    const wait = this.lastStart + this.gapMs - Date.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    this.pending = false;
    this.lastStart = Date.now();
    const flight = { round: this.round, served: this.waiting };
    this.flight = flight;
    this.waiting = [];
    const settled = () => {
      // A load dropped by a restart or a close has already handed over its callers.
      if (this.flight !== flight) return;
      this.flight = null;
      for (const resolve of flight.served) resolve();
      this.pump();
    };
    let loading: Promise<unknown>;
    try {
      loading = this.load(() => !this.closed && flight.round === this.round);
    } catch (error) {
      loading = Promise.reject(error);
    }
    // A load reports its own failures; one that throws still lets the next one start.
    loading.then(settled, settled);
  }
}
