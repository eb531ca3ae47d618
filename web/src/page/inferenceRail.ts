// The inference side rail beside a conversation on the local model: open by default the first
// time it can show, then as the user last left it. Both facts live in the web view's storage.
import type { KeyValueStore } from './preferences';

export const RAIL_OPEN_KEY = 'orvex.inferenceRailOpen';
export const RAIL_DEFAULT_KEY = 'orvex.inferenceRailDefaultV2';

/** Whether the rail is open; the first call ever opens it and records that it did. */
export function inferenceRailOpen(store: KeyValueStore): boolean {
  if (store.getItem(RAIL_DEFAULT_KEY) !== '1') {
    store.setItem(RAIL_DEFAULT_KEY, '1');
    store.setItem(RAIL_OPEN_KEY, '1');
    return true;
  }
  return store.getItem(RAIL_OPEN_KEY) === '1';
}

export function setInferenceRailOpen(store: KeyValueStore, open: boolean): void {
  store.setItem(RAIL_OPEN_KEY, open ? '1' : '0');
}
