// The page's preferences document as React state: every change is stored at once, and a ref
// gives callbacks the newest document without waiting for a render.
import { useCallback, useRef, useState } from 'react';

import { loadPreferences, savePreferences, type LayoutPreferences, type Preferences } from '../page/preferences';

const storage = () => window.localStorage;
const windowSize = () => ({ width: window.innerWidth || 1280, height: window.innerHeight || 800 });

export interface PreferencesState {
  preferences: Preferences;
  /** The newest document, also between a change and its render. */
  current: () => Preferences;
  update: (change: (p: Preferences) => Preferences) => void;
  setLayout: (change: Partial<LayoutPreferences>) => void;
}

export function usePreferences(): PreferencesState {
  const [preferences, setPreferences] = useState<Preferences>(() => loadPreferences(storage(), windowSize()));
  const ref = useRef(preferences);
  ref.current = preferences;
  const update = useCallback((change: (p: Preferences) => Preferences) => {
    setPreferences((p) => {
      const next = change(p);
      ref.current = next;
      savePreferences(storage(), next);
      return next;
    });
  }, []);
  const setLayout = useCallback(
    (change: Partial<LayoutPreferences>) => update((p) => ({ ...p, layout: { ...p.layout, last: { ...p.layout.last, ...change } } })),
    [update],
  );
  const current = useCallback(() => ref.current, []);
  return { preferences, current, update, setLayout };
}
