import { describe, expect, it } from 'vitest';
import type { ContainerDeployment } from '../generated/commands';
import { ARCHIVED_KEY, ContainerHealth, loadArchived, probeTargets, saveArchived } from './containerHealth';

function container(id: string, status: string, baseUrl: string | null = 'http://127.0.0.1:9'): ContainerDeployment {
  return {
    id, name: id, location: 'local', status, baseUrl, poolId: null, taskFamily: null, lastRolloutId: null,
    health: null, metadata: null, createdAt: '', updatedAt: '',
  };
}

describe('container health', () => {
  it('archives a container only after 30 s without "ready", and restores it on the next ready', () => {
    const health = new ContainerHealth(new Set());
    expect(health.observe(container('a', 'ready'), 0)).toBe(false);
    expect(health.observe(container('a', 'unreachable'), 15_000)).toBe(false);
    expect(health.observe(container('a', 'unreachable'), 29_999)).toBe(false);
    expect(health.observe(container('a', 'unreachable'), 30_000)).toBe(true);
    expect(health.archived.has('a')).toBe(true);
    expect(health.observe(container('a', 'unreachable'), 45_000)).toBe(false);
    expect(health.observe(container('a', 'ready'), 60_000)).toBe(true);
    expect(health.archived.has('a')).toBe(false);
  });

  it('counts the 30 s of a container never seen ready from its first sighting', () => {
    const health = new ContainerHealth(new Set());
    health.observe(container('b', 'starting'), 100_000);
    expect(health.observe(container('b', 'starting'), 115_000)).toBe(false);
    expect(health.observe(container('b', 'starting'), 130_000)).toBe(true);
  });

  it('never archives a container it cannot probe', () => {
    const health = new ContainerHealth(new Set());
    for (const at of [0, 30_000, 90_000]) expect(health.observe(container('c', 'registered', null), at)).toBe(false);
    expect(health.archived.size).toBe(0);
  });

  it('probes only containers with a base URL that are not archived', () => {
    const all = [container('a', 'ready'), container('b', 'ready', null), container('c', 'ready', ' '), container('d', 'failed')];
    expect(probeTargets(all, new Set(['d'])).map((c) => c.id)).toEqual(['a']);
  });

  it('keeps the archive in local storage and reads a damaged entry as empty', () => {
    const stored = new Map<string, string>();
    const store = { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) };
    saveArchived(store, new Set(['z', 'a']));
    expect(stored.get(ARCHIVED_KEY)).toBe('["a","z"]');
    expect([...loadArchived(store)]).toEqual(['a', 'z']);
    for (const bad of ['{', '{"a":1}', '[1,"x"]']) {
      stored.set(ARCHIVED_KEY, bad);
      expect([...loadArchived(store)]).toEqual(bad === '[1,"x"]' ? ['x'] : []);
    }
  });
});
