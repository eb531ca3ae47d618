// Numbers overlapping loads so that only the newest one's answer is applied: a reload started by
// an event can finish after a later one, and its older answer must not replace the newer.
export class Latest {
  private issued = 0;
  next(): number {
    this.issued += 1;
    return this.issued;
  }
  isCurrent(ticket: number): boolean {
    return ticket === this.issued;
  }
}
