// Which containers the Data view probes, and which it sets aside. A container that has not been
// seen "ready" for 30 seconds is archived in the page (kept in local storage, so it stays aside
// across restarts); seeing it "ready" again brings it back.
import type { ContainerDeployment } from '../generated/commands';

export const PROBE_INTERVAL_MS = 15_000;
export const ARCHIVE_AFTER_MS = 30_000;
export const ARCHIVED_KEY = 'orvex.archivedContainerIds';

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function loadArchived(store: KeyValueStore): Set<string> {
  try {
    const parsed: unknown = JSON.parse(store.getItem(ARCHIVED_KEY) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((id): id is string => typeof id === 'string') : []);
  } catch {
    return new Set();
  }
}

export function saveArchived(store: KeyValueStore, archived: Set<string>): void {
  store.setItem(ARCHIVED_KEY, JSON.stringify([...archived].sort()));
}

/** Containers the next probe round asks about: those with a base URL that are not archived. */
export function probeTargets(containers: ContainerDeployment[], archived: Set<string>): ContainerDeployment[] {
  return containers.filter((c) => probeable(c) && !archived.has(c.id));
}

function probeable(container: ContainerDeployment): boolean {
  return typeof container.baseUrl === 'string' && container.baseUrl.trim() !== '';
}

/**
 * Tracks, per container, when it was last seen ready. A container first seen not ready starts
 * its 30 seconds at that moment, so a fresh page does not archive everything at once.
 */
export class ContainerHealth {
  private readonly lastReady = new Map<string, number>();

  constructor(readonly archived: Set<string>) {}

  /**
   * Takes one observed record (from a listing or a probe); true when the archive changed. A
   * container without a base URL is never probed, so it is never set aside for not answering.
   */
  observe(container: ContainerDeployment, now: number): boolean {
    if (!probeable(container)) return false;
    if (container.status === 'ready') {
      this.lastReady.set(container.id, now);
      return this.archived.delete(container.id);
    }
    const since = this.lastReady.get(container.id);
    if (since === undefined) {
      this.lastReady.set(container.id, now);
      return false;
    }
    if (now - since >= ARCHIVE_AFTER_MS && !this.archived.has(container.id)) {
      this.archived.add(container.id);
      return true;
    }
    return false;
  }
}
