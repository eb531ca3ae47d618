// A scrolled list that keeps to its end (the transcript at its newest entry) until the reader
// scrolls away from it. Only the reader's own scrolling releases it: the wheel, a touch, the
// keys that scroll up, the mouse held down on it (the scroll bar dragged), the keyboard's focus
// moved to an entry out of view, a jump the page makes on the reader's click (`release`). A wheel
// or a touch that an inner scroller takes (an output in an activity) leaves the list as it is.
// The engine moves the scroll position
// too, without the reader: entries out of view take their real heights late (content-visibility)
// and the engine keeps what is in view in place meanwhile, moving the end away. Such moves never
// release the list; while it follows, it goes back to its end.
import { useCallback, useEffect, useRef, type RefObject } from 'react';

/** Within this many pixels of the end the list counts as at its end, and follows it again. */
const NEAR_END = 40;
const UP_KEYS = new Set(['ArrowUp', 'PageUp', 'Home']);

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
  /** Goes to the end while the list follows it (after a change of the entries). */
  keepToEnd: () => void;
  /** Follows the end again (the reader sent a message). */
  follow: () => void;
  /** Stops following (the page moves the list on the reader's click). */
  release: () => void;
}

/** `onTop` is called when the reader scrolled to the very top. */
export function useFollowEnd(onTop: () => void): FollowEnd {
  const list = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const dragging = useRef(false);
  const top = useRef(onTop);
  top.current = onTop;

  const keepToEnd = useCallback(() => {
    const el = list.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, []);

  useEffect(() => {
    const el = list.current;
    if (!el) return;
    // A gesture up releases the list only when there is room to scroll up.
    const release = () => {
      if (el.scrollTop > 0) following.current = false;
    };
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY < 0 && !takenInside(e.target, el)) release();
    };
    let touchY: number | null = null;
    const onTouchStart = (e: TouchEvent) => {
      touchY = e.touches[0]?.clientY ?? null;
    };
    const onTouchMove = (e: TouchEvent) => {
      const y = e.touches[0]?.clientY;
      if (y === undefined) return;
      if (touchY !== null && y > touchY && !takenInside(e.target, el)) release();
      touchY = y;
    };
    const onKey = (e: KeyboardEvent) => {
      // Keys scroll the list when it holds the focus, or when nothing does.
      const target = e.target as Node | null;
      if (!(target === document.body || (target && el.contains(target)))) return;
      if (UP_KEYS.has(e.key) || (e.key === ' ' && e.shiftKey)) release();
    };
    // While the mouse is held down on the list, a scroll is the reader's: the scroll bar dragged
    // (its bar may lie over the content), or a selection drawn past the edge.
    const onPress = () => {
      dragging.current = true;
    };
    const onRelease = () => {
      dragging.current = false;
    };
    // The focus moved to an entry out of view (Tab): the engine brings it into view, for the reader.
    const onFocus = (e: FocusEvent) => {
      if (!(e.target instanceof Element) || e.target === el) return;
      const box = e.target.getBoundingClientRect();
      const view = el.getBoundingClientRect();
      if (box.top < view.top || box.bottom > view.bottom) following.current = false;
    };
    el.addEventListener('wheel', onWheel, { passive: true });
    el.addEventListener('focusin', onFocus);
    el.addEventListener('touchstart', onTouchStart, { passive: true });
    el.addEventListener('touchmove', onTouchMove, { passive: true });
    el.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    window.addEventListener('mouseup', onRelease);
    // The end moves as entries grow or take their real heights.
    const inner = content.current;
    const observer = inner && typeof ResizeObserver !== 'undefined' ? new ResizeObserver(keepToEnd) : null;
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
  }, [keepToEnd]);

  const onScroll = useCallback(() => {
    const el = list.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END) following.current = true;
    else if (dragging.current) following.current = false;
    // Not the reader's doing: back to the end.
    else if (following.current) el.scrollTop = el.scrollHeight;
    if (!following.current && el.scrollTop === 0) top.current();
  }, []);

  const follow = useCallback(() => {
    following.current = true;
  }, []);

  const releaseList = useCallback(() => {
    following.current = false;
  }, []);

  return { list, content, onScroll, keepToEnd, follow, release: releaseList };
}
