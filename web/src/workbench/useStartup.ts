// The workbench's start-up: who this instance is, then the settings and lists the views need,
// the answers the landing's health snapshot is built from, and the local model's status, kept
// current by its event and a poll, with why it cannot be read and the model folders found (read
// again whenever the landing is shown). Answers that no view shows are still requested, so that the
// application warms them.
import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../bridge/errors';
import { listen } from '../bridge/events';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { AccountSummary, DesktopPermissionSettings, DevureModelHit, DevureStatus, InstanceDiagnostics } from '../generated/commands';
import { NO_ANSWERS, type StartupAnswers } from '../health/healthSnapshot';
import { followStoreWait, storeOpened, storeWaitWords, type StoreWaitFollower } from '../health/storeWait';
import { followDeviceStatus } from '../page/deviceStatus';
import { isRegistered } from '../page/registered';

export interface Skill {
  id: string;
  name: string;
  description: string;
}

export interface StartupState {
  instance: InstanceDiagnostics | null;
  /** Where an agent works by default, and where terminals open. */
  workspace: string | null;
  skills: Skill[];
  devure: DevureStatus | null;
  /** Why the local model's status could not be read (its runtime is not installed), else null. */
  devureError: string | null;
  /** The local model folders found; null until listed. */
  devureModels: DevureModelHit[] | null;
  backendUrl: string | null;
  bootError: string | null;
  account: AccountSummary | null;
  /** What the health snapshot is built from; its local model status is `devure`, kept current. */
  answers: StartupAnswers;
  /** While the start waits for room to open its store: the words naming the full disk. */
  storeWait: string | null;
}

const EMPTY: StartupState = { instance: null, workspace: null, skills: [], devure: null, devureError: null, devureModels: null, backendUrl: null, bootError: null, account: null, answers: NO_ANSWERS, storeWait: null };

/** The device usage of the last 7 days and of all time. */
const readUsage = () => Promise.all([bridge.usage.summary('7d'), bridge.usage.summary('all')]);

/** Where an agent may work by default: the application's answer, else the first allowed root, else the data root. */
async function defaultWorkspace(instance: InstanceDiagnostics | null): Promise<string | null> {
  if (isRegistered('codex_default_workspace')) return (await bridge.codex.defaultWorkspace()) as string;
  try {
    const access = await bridge.config.getWorkspaceAccess();
    if (access.allowedRoots.length > 0) return access.allowedRoots[0];
  } catch {
    // fall through to the data root
  }
  return instance?.dataRoot ?? null;
}

export interface StartupPorts {
  /** Lists the conversations (part of the last step, whose failure is the boot error). */
  listConversations: () => Promise<void>;
  /** The approval policy and sandbox that new conversations start under. */
  onPermissions: (permissions: DesktopPermissionSettings) => void;
}

export function useStartup(ports: StartupPorts): StartupState & { refreshUsage: () => void; refreshLocalModel: () => void; retryStore: () => void } {
  const [state, setState] = useState<StartupState>(EMPTY);
  const storeWait = useRef<StoreWaitFollower | null>(null);
  const answer = useCallback((patch: Partial<StartupAnswers>) => setState((s) => ({ ...s, answers: { ...s.answers, ...patch } })), []);
  useEffect(() => {
    let live = true;
    const set = (patch: Partial<StartupState>) => live && setState((s) => ({ ...s, ...patch }));
    const quiet = (work: Promise<unknown>) => void work.catch(() => undefined);
    (async () => {
      let found: InstanceDiagnostics | null = null;
      try {
        found = await bridge.desktop.getInstanceDiagnostics();
        if (!live) return;
        set({ instance: found });
        document.title = found.displayName;
        document.documentElement.setAttribute('data-instance', found.name ?? 'canonical');
      } catch (error) {
        set({ bootError: errorText(error) });
      }
      quiet(bridge.config.getDesktopPermissions().then((p) => live && ports.onPermissions(p)));
      if (isRegistered('codex_oauth_ensure_ready')) {
        quiet(bridge.codexOauth.ensureReady());
        setTimeout(() => quiet(bridge.codexOauth.ensureReady()), 750);
      }
      quiet(defaultWorkspace(found).then((workspace) => set({ workspace })));
      quiet(bridge.skills.list().then((skills) => set({ skills })));
      bridge.devure.getStatus().then(
        (devure) => set({ devure, devureError: null }),
        (error: unknown) => set({ devureError: errorText(error) }),
      );
      quiet(bridge.devure.listModels().then((devureModels) => set({ devureModels })));
      if (isRegistered('account_get_summary')) quiet(bridge.account.getSummary().then((account) => set({ account })));
      quiet(readUsage().then(([usageWeek, usageAll]) => live && answer({ usageWeek, usageAll })));
      quiet(bridge.plugins.list());
      quiet(bridge.modelPerformance.summaries());
      // A store that waits for room: its words are shown until it opens, then the workbench starts anew.
      const diagnosed = bridge.core.diagnostics();
      diagnosed.catch((error: unknown) => {
        const words = storeWaitWords(error);
        if (!words || !live) return;
        set({ storeWait: words });
        storeWait.current = followStoreWait(() => bridge.core.diagnostics(), (now) => set({ storeWait: now }), storeOpened);
      });
      try {
        const [, diagnostics, config, counts] = await Promise.all([ports.listConversations(), diagnosed, bridge.config.get(), bridge.inventory.counts()]);
        set({ backendUrl: config.backendUrl });
        if (live) answer({ diagnostics, config, counts });
      } catch (error) {
        set({ bootError: errorText(error) });
      }
    })();
    return () => {
      live = false;
      storeWait.current?.stop();
    };
    // Start-up runs once; the ports only reach state setters and stable callbacks.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The local model's status (see deviceStatus.ts); model performance every 10 s.
  useEffect(() => {
    const stop = followDeviceStatus(
      { read: () => bridge.devure.getStatus(), listen: (onStatus) => listen<DevureStatus>('devure:status', ({ payload }) => onStatus(payload)) },
      (devure) => setState((s) => ({ ...s, devure, devureError: null })),
    );
    const perf = setInterval(() => void bridge.modelPerformance.summaries().catch(() => undefined), 10_000);
    return () => {
      stop();
      clearInterval(perf);
    };
  }, []);
  // A finished turn adds usage: the device usage is read again.
  const refreshUsage = useCallback(() => void readUsage().then(([usageWeek, usageAll]) => answer({ usageWeek, usageAll }), () => undefined), [answer]);
  const refreshLocalModel = useCallback(() => void bridge.devure.listModels().then((devureModels) => setState((s) => ({ ...s, devureModels })), () => undefined), []);
  const retryStore = useCallback(() => storeWait.current?.retry(), []);
  return { ...state, refreshUsage, refreshLocalModel, retryStore };
}
