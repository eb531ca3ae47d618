// The Data view's data: registered containers (probed every 15 s while shown, archived in the
// page after 30 s without a ready answer), imported traces, visuals, recent usage and the counts.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { ContainerDeployment, DataCounts, TraceRecord, UsageEntry, VisualRecord } from '../generated/commands';
import { Latest } from '../page/latest';
import { useGuard } from '../view/common';
import { visualQuery } from '../visuals/requests';
import { ContainerHealth, loadArchived, PROBE_INTERVAL_MS, probeTargets, saveArchived } from './containerHealth';

export function useInventory() {
  const [containers, setContainers] = useState<ContainerDeployment[]>([]);
  const [traces, setTraces] = useState<TraceRecord[]>([]);
  const [visuals, setVisuals] = useState<VisualRecord[]>([]);
  const [usage, setUsage] = useState<UsageEntry[]>([]);
  const [counts, setCounts] = useState<DataCounts | null>(null);
  const [error, guard] = useGuard();
  const health = useRef(new ContainerHealth(loadArchived(localStorage)));
  const [, setArchiveVersion] = useState(0);
  const latest = useRef(new Latest());

  const observe = useCallback((records: ContainerDeployment[]) => {
    const now = Date.now();
    let changed = false;
    for (const c of records) changed = health.current.observe(c, now) || changed;
    if (changed) {
      saveArchived(localStorage, health.current.archived);
      setArchiveVersion((v) => v + 1);
    }
  }, []);

  const load = useCallback(async () => {
    const ticket = latest.current.next();
    const loaded = await guard(
      Promise.all([
        bridge.inventory.listContainers(),
        bridge.inventory.listTraces(),
        bridge.visuals.list(visualQuery({ limit: 500 })),
        bridge.inventory.listUsage(100),
        bridge.inventory.counts(),
      ]),
    );
    if (!loaded || !latest.current.isCurrent(ticket)) return;
    const [c, t, v, u, n] = loaded;
    observe(c);
    setContainers(c);
    setTraces(t);
    setVisuals(v);
    setUsage(u);
    setCounts(n);
  }, [guard, observe]);

  useEffect(() => {
    void load();
  }, [load]);

  const containersRef = useRef(containers);
  containersRef.current = containers;
  useEffect(() => {
    const timer = setInterval(async () => {
      const targets = probeTargets(containersRef.current, health.current.archived);
      const probed = await Promise.all(targets.map((c) => bridge.inventory.probeContainer(c.id).catch(() => null)));
      // A probe that fails counts as a container that is not ready.
      observe(probed.map((answer, i) => answer ?? { ...targets[i], status: 'unreachable' }));
      const fresh = probed.filter((c): c is ContainerDeployment => c !== null);
      if (fresh.length) setContainers((all) => all.map((c) => fresh.find((f) => f.id === c.id) ?? c));
    }, PROBE_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [observe]);

  // A probe asked for by hand also reaches an archived container; a ready answer restores it.
  const probeNow = async (container: ContainerDeployment) => {
    const answer = await bridge.inventory.probeContainer(container.id).catch(() => null);
    observe([answer ?? { ...container, status: 'unreachable' }]);
    if (answer) setContainers((all) => all.map((c) => (c.id === answer.id ? answer : c)));
  };

  return { containers, traces, visuals, usage, counts, archived: health.current.archived, error, guard, load, probeNow };
}
