// Drag regions: a press on an element marked data-orvex-drag-region moves the window, and a
// double press toggles maximize. Controls inside a region keep their own clicks.
import { invoke } from './ipc';

const CONTROLS = 'button, a, input, textarea, select, [data-orvex-no-drag]';

export function installDragRegions(root: Document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !target.closest('[data-orvex-drag-region]') || target.closest(CONTROLS)) return;
    event.preventDefault();
    const operation = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(operation).catch(() => undefined);
  };
  root.addEventListener('mousedown', onMouseDown);
  return () => root.removeEventListener('mousedown', onMouseDown);
}
