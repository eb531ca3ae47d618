// A scrolled list that keeps to its end (the transcript at its newest entry) until the reader
// scrolls away from it. Only the reader's own scrolling releases it: the wheel, a touch, the
// keys that scroll up, the mouse held down on it (the scroll bar dragged), the keyboard's focus
// moved to an entry out of view, a jump the page makes on the reader's click (`release`). A wheel
// or a touch that an inner scroller takes (an output in an activity) leaves the list as it is.
// The engine scrolls smoothly: one wheel notch or key press moves the list in several steps over
// a tenth of a second or so, the first of them still close to the end; the steps that follow a
// gesture up are the reader's, and the list stays where they take it.
// The engine moves the scroll position
// too, without the reader (entries out of view take their real heights late, content-visibility,
// and a shorter list holds a lower end). Such moves never release the list; while it follows, it
// goes back to its end, also when the list itself changes size (the window made smaller).
// Released, the list keeps the reader's place (readerPlace.ts): the entry the reader looks at
// stays where it is on screen while entries are put in above it (older events read back) and
// while those above take their real heights, whatever the gesture that brought the reader there.
// The place is taken where the reader's own scrolling leaves the list, never where the list's
// moves to keep it do: entries read in just above it may show at the top meanwhile, and grow.
// Home is a jump to the top, not a move: while the engine scrolls there, entries it passes that
// take their real heights do not hold it back (the place is kept once it is there).
// End is a jump to the end, made here rather than by the engine: the engine scrolls to where the
// end was when the key was pressed, and entries below that take their real heights on the way
// (long answers that came while the reader read back) would leave it short of the end. The list
// follows its end again at once, so that whatever grows above or below meanwhile, it lands there.
import { useCallback, useEffect, useRef, type RefObject } from 'react';

import { keepPlace, placeOf, type Place } from './readerPlace';

/** Within this many pixels of the end the list counts as at its end, and follows it again. */
const NEAR_END = 40;
/**
 * A move within this many milliseconds of a gesture up, or of an earlier move of that gesture,
 * is the gesture's own (a step of the engine's smooth scrolling): wherever it lands, it leaves
 * the list released.
 */
const GESTURE_MOVES = 400;
const UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home']);
const DOWN_KEYS = new Set(['ArrowDown', 'PageDown']);

/** Whether keys pressed in `target` edit text (End there moves the caret, not the list). */
function editsText(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

/**
 * Whether a gesture up on `target` is taken by a scroller between it and `list`: one that can
 * scroll up still, or one that never passes a gesture on to the list.
 */
function takenInside(target: EventTarget | null, list: HTMLElement): boolean {
  for (let el = target instanceof Element ? target : null; el && el !== list; el = el.parentElement) {
    if (el.scrollHeight <= el.clientHeight) continue;
    const style = getComputedStyle(el);
    if (style.overflowY !== 'auto' && style.overflowY !== 'scroll') continue;
    if (el.scrollTop > 0 || style.overscrollBehaviorY === 'contain' || style.overscrollBehaviorY === 'none') return true;
  }
  return false;
}

export interface FollowEnd {
  /** The scrolled element. */
  list: RefObject<HTMLDivElement | null>;
  /** The element whose size changes as entries are added or take their real heights. */
  content: RefObject<HTMLDivElement | null>;
  onScroll: () => void;
  /**
   * After a change of the entries: goes to the end while the list follows it, else keeps the
   * reader's place.
   */
  keepToEnd: () => void;
  /** Follows the end again (the reader sent a message). */
  follow: () => void;
  /** Stops following (the page moves the list on the reader's click). */
  release: () => void;
}

/**
 * `onTop` is called when the top of the list is in view: `byReader` when the reader scrolled to
 * the very top, else because the entries do not fill the list (checked after every change).
 */
export function useFollowEnd(onTop: (byReader: boolean) => void): FollowEnd {
  const list = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const dragging = useRef(false);
  /** Until when (performance.now()) moves of the list belong to the reader's last gesture up. */
  const gestureUp = useRef(0);
  /** The reader's place while the list does not follow its end. */
  const place = useRef<Place | null>(null);
  /** Where the list's last move to keep the place took it, until its scroll event comes. */
  const kept = useRef<number | null>(null);
  /** The reader pressed Home: the gesture's moves go to the top (while gestureUp lasts). */
  const toTop = useRef(false);
  const top = useRef(onTop);
  top.current = onTop;

  /**
   * Undoes what the entries above the reader's place moved it by; `byReader` (the reader
   * scrolled, or released the list) takes the place anew where the list is now.
   */
  const holdPlace = useCallback((byReader: boolean) => {
    const el = list.current;
    const inner = content.current;
    if (!el || !inner || following.current) {
      place.current = null;
      return;
    }
    const before = el.scrollTop;
    const jumping = toTop.current && performance.now() < gestureUp.current;
    const now = place.current && !jumping ? keepPlace(el, place.current) : null;
    if (el.scrollTop !== before) kept.current = el.scrollTop;
    place.current = byReader || !now ? placeOf(el, inner.children) : now;
  }, []);

  const keepToEnd = useCallback(() => {
    const el = list.current;
    if (!el) return;
    if (following.current) el.scrollTop = el.scrollHeight;
    holdPlace(false);
    // A list that is laid out but not filled cannot be scrolled to its top by the reader.
    if (el.clientHeight > 0 && el.scrollHeight <= el.clientHeight) top.current(false);
  }, [holdPlace]);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    // A gesture up releases the list only when there is room to scroll up; the moves it makes
    // are its own. A gesture down ends them: the list follows again where one lands at the end.
    // A gesture up at the top (or in a list its entries do not fill) asks for what lies above.
    const release = (home = false) => {
      toTop.current = false;
      if (el.scrollTop <= 0) {
        top.current(true);
        return;
      }
      following.current = false;
      gestureUp.current = performance.now() + GESTURE_MOVES;
      holdPlace(true);
      toTop.current = home;
    };
    const down = () => {
      gestureUp.current = 0;
      toTop.current = false;
    };
    const toEnd = () => {
      down();
      following.current = true;
      place.current = null;
      el.scrollTop = el.scrollHeight;
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0 && !takenInside(e.target, el)) release();
      else if (e.deltaY > 0) down();
    };
    let touchY: number | null = null;
    const onTouchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (y === undefined) return;
      if (touchY !== null && y > touchY && !takenInside(e.target, el)) release();
      else if (touchY !== null && y < touchY) down();
      touchY = y;
    };
    const onKey = (e: KeyboardEvent) => {
      // Keys scroll the list when it holds the focus, or when nothing does.
      const target = e.target as Node | null;
      if (!(target === document.body || (target && el.contains(target)))) return;
      if (e.key === 'End' && !editsText(target)) {
        e.preventDefault();
        toEnd();
      } else if (UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) release(e.key === 'Home');
      else if (DOWN_KEYS.has(e.key) || e.key === ' ') down();
    };
    // While the mouse is held down on the list, a scroll is the reader's: the scroll bar dragged
    // (its bar may lie over the content), or a selection drawn past the edge.
    const onPress = () => {
      dragging.current = true;
      toTop.current = false;
    };
    // A press in the bar's track pages the list as a key does: the steps after the release that
    // leaves the list released are still the reader's.
    const onRelease = () => {
      if (dragging.current && !following.current) gestureUp.current = performance.now() + GESTURE_MOVES;
      dragging.current = false;
    };
    // The focus moved to an entry out of view (Tab): the engine brings it into view, for the reader.
    const onFocus = (e: FocusEvent) => {
      if (!(e.target instanceof Element) || e.target === el) return;
      const box = e.target.getBoundingClientRect();
      const view = el.getBoundingClientRect();
      if (box.top < view.top || box.bottom > view.bottom) following.current = false;
      holdPlace(true);
    };
    el.addEventListener('wheel', onWheel, { passive: true });
    el.addEventListener('focusin', onFocus);
    el.addEventListener('touchstart', onTouchStart, { passive: true });
    el.addEventListener('touchmove', onTouchMove, { passive: true });
    el.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    window.addEventListener('mouseup', onRelease);
    // The end moves as entries grow or take their real heights, and as the list changes size.
    const inner = content.current;
    const observer = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(keepToEnd) : null;
    observer?.observe(el);
    if (inner) observer?.observe(inner);
    return () => {
      el.removeEventListener('wheel', onWheel);
      el.removeEventListener('focusin', onFocus);
      el.removeEventListener('touchstart', onTouchStart);
      el.removeEventListener('touchmove', onTouchMove);
      el.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('mouseup', onRelease);
      observer?.disconnect();
    };
  }, [keepToEnd, holdPlace]);

  const onScroll = useCallback(() => {
    const el = list.current;
    if (!el) return;
    // The list's own move to keep the place, not the reader's.
    const keeping = kept.current !== null && Math.abs(el.scrollTop - kept.current) < 1;
    kept.current = null;
    const now = performance.now();
    const nearEnd = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END;
    if (dragging.current) following.current = nearEnd;
    // A step of the reader's gesture up, wherever it lands.
    else if (now < gestureUp.current) gestureUp.current = now + GESTURE_MOVES;
    else if (nearEnd) following.current = true;
    // Not the reader's doing: back to the end.
    else if (following.current) el.scrollTop = el.scrollHeight;
    if (el.scrollTop === 0) toTop.current = false;
    // What moved the entries since the place was taken is undone (the reader's scroll is kept).
    holdPlace(!keeping);
    if (!following.current && el.scrollTop === 0) top.current(true);
  }, [holdPlace]);

  const follow = useCallback(() => {
    following.current = true;
    gestureUp.current = 0;
    toTop.current = false;
    place.current = null;
  }, []);

  const releaseList = useCallback(() => {
    following.current = false;
    holdPlace(true);
  }, [holdPlace]);

  return { list, content, onScroll, keepToEnd, follow, release: releaseList };
}
