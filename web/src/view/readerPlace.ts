// Where a reader who scrolled away from a list's end is, kept as an entry and its distance from
// the view's top rather than as a scroll offset: entries above it come in later (older events
// read back) and take their real heights late (content-visibility, a long answer drawn in
// pieces), and each moves what lies below it. The engine does not keep the view in place for
// that (WebKitGTK has no CSS scroll anchoring), so the list does it by hand: after every change,
// the entry is put back where it was on screen.

/** The entry the reader looks at, and where it lies in the list. */
export interface Place {
  entry: Element;
  /** Its top's distance from the top of the list's content (wherever the list is scrolled). */
  inList: number;
}

/** A difference of less than a pixel is the engine rounding scroll positions, not a move. */
const MOVED = 1;

/**
 * The entry the reader looks at among `entries` (the list's entries, top to bottom): the first
 * whose top is at or below the view's top, unless none begins in view, where it is the one that
 * fills the view (a long answer read in its middle, which may grow at its end without moving what
 * the reader sees). None when every entry lies above the view.
 */
export function placeOf(list: Element, entries: HTMLCollection): Place | null {
  const view = list.getBoundingClientRect();
  // The entries lie top to bottom: the first whose bottom is below the view's top is found by halves.
  let low = 0;
  let high = entries.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (entries[middle].getBoundingClientRect().bottom <= view.top) low = middle + 1;
    else high = middle;
  }
  if (low === entries.length) return null;
  let entry = entries[low];
  let top = entry.getBoundingClientRect().top;
  if (top < view.top && low + 1 < entries.length) {
    const next = entries[low + 1].getBoundingClientRect().top;
    if (next < view.bottom) {
      entry = entries[low + 1];
      top = next;
    }
  }
  return { entry, inList: top - view.top + list.scrollTop };
}

/**
 * Scrolls `list` by as much as what lies above `place` grew (or shrank) since it was taken, so
 * that its entry is where it was on screen; a scroll the reader made meanwhile is kept. Returns
 * the place as it is now, or none when its entry left the list.
 */
export function keepPlace(list: Element, place: Place): Place | null {
  if (!place.entry.isConnected) return null;
  const inList = place.entry.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  if (Math.abs(inList - place.inList) >= MOVED) list.scrollTop += inList - place.inList;
  return { entry: place.entry, inList };
}
