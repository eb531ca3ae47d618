// A value that changes many times within a frame (the props of a conversation whose answer
// streams in, piece after piece) passed on at most once a frame: a change after a frame was
// drawn is passed on at once, the changes after it together, as the newest value, at the next
// frame. Without `coalesce` every change is passed on at once.
import { useEffect, useReducer, useRef } from 'react';

export function useFrameCoalesced<T>(value: T, coalesce: boolean): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const shown = useRef(value);
  /** A frame was drawn since the value last passed. */
  const framed = useRef(true);
  const asked = useRef<number | null>(null);
  if (value !== shown.current && asked.current === null) {
    if (framed.current || !coalesce) {
      shown.current = value;
      framed.current = false;
      requestAnimationFrame(() => {
        framed.current = true;
      });
    } else {
      asked.current = requestAnimationFrame(() => {
        asked.current = null;
        framed.current = true;
        redraw();
      });
    }
  }
  useEffect(
    () => () => {
      if (asked.current !== null) cancelAnimationFrame(asked.current);
    },
    [],
  );
  return shown.current;
}
