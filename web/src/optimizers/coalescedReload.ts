// A reload that many events ask for at once: one load in flight and at most one more asked for
// behind it, started no sooner than `gapMs` after the one before, so a stream of events costs a
// few loads a second and every load's answer is used. An answer is dropped only when what is
// asked for changed while it was loading (restart) or the reload was closed.

/** What a load is given: whether its answer is still wanted, asked once it has arrived. */
export type Load = (stillWanted: () => boolean) => Promise<unknown>;

export class CoalescedReload {
  private running = false;
  private pending = false;
  private closed = false;
  private round = 0;
  private lastStart = Number.NEGATIVE_INFINITY;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private load: Load,
    private readonly gapMs: number,
  ) {}

  /** Something changed: one more load after the one in flight, whose answer is still used. */
  request(): void {
    this.pending = true;
    this.pump();
  }

  /** What is asked for changed (`load` reads it now): the answer in flight is dropped. */
  restart(load: Load = this.load): void {
    this.load = load;
    this.round += 1;
    this.request();
  }

  /** No load starts from now on, and none in flight is used. */
  close(): void {
    this.closed = true;
    this.round += 1;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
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
    const settled = () => {
      this.running = false;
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
