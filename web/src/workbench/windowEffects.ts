// What the workbench does to the window itself: its keyboard shortcuts and its theme.
import { useEffect, useRef } from 'react';

import { terminalShortcut } from '../page/terminalFeed';
import type { Preferences } from '../page/preferences';

/** Cmd/Ctrl+J toggles the terminal panel, Cmd/Ctrl+Shift+T opens another terminal. */
export function useTerminalShortcuts(toggle: () => void, openAnother: () => void): void {
  const handlers = useRef({ toggle, openAnother });
  handlers.current = { toggle, openAnother };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = terminalShortcut(event);
      if (!action) return;
      event.preventDefault();
      if (action === 'toggle') handlers.current.toggle();
      else handlers.current.openAnother();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

/** Light or dark as chosen, else as the system prefers; the code fonts as set. */
export function useTheme(appearance: Preferences['appearance']): void {
  useEffect(() => {
    const theme = appearance.theme;
    const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);
    document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
    document.documentElement.style.setProperty('--code-font', appearance.codeFontFamily);
    document.documentElement.style.setProperty('--code-size', `${appearance.codeFontSize}px`);
  }, [appearance]);
}
