// What the first view needs from the application, so that it can be shown against fakes. The
// shell's services go through the generated command bindings and the shell's event listener.
import { listen, type UnlistenFn } from '../bridge/events';
import {
  coreDiagnostics,
  coreEventsAfter,
  desktopInstanceDiagnostics,
  migrationScan,
  type AppEvent,
  type CoreDiagnostics,
  type InstanceDiagnostics,
  type LegacyCandidate,
  type Result,
} from '../generated/commands';

export type { CoreDiagnostics, InstanceDiagnostics, LegacyCandidate };

export interface ViewServices {
  instance(): Promise<InstanceDiagnostics>;
  diagnostics(): Promise<CoreDiagnostics>;
  /** The legacy databases found where the older local runtime kept them. */
  legacyCandidates(): Promise<LegacyCandidate[]>;
  /** Journal events with a sequence above `afterSequence`, at most `limit`, ascending. */
  eventsAfter(afterSequence: number, limit: number): Promise<AppEvent[]>;
  onRuntimeEvent(handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

/** The data of an ok result; the error of a failed one is thrown as the rejection value. */
export async function unwrap<T, E>(result: Promise<Result<T, E>>): Promise<T> {
  const settled = await result;
  if (settled.status === 'error') throw settled.error;
  return settled.data;
}

export const shellServices: ViewServices = {
  instance: () => desktopInstanceDiagnostics(),
  diagnostics: () => unwrap(coreDiagnostics()),
  legacyCandidates: () => unwrap(migrationScan()),
  eventsAfter: (afterSequence, limit) => unwrap(coreEventsAfter(afterSequence, limit)),
  onRuntimeEvent: (handler) => listen('runtime:event', (event) => handler(event.payload)),
};

/**
 * The services with one read of the diagnostics and of the legacy databases, which every caller
 * shares: views that show both from the same moment (the same journal head) take them from here.
 */
export function sharedReads(services: ViewServices): ViewServices {
  let diagnostics: Promise<CoreDiagnostics> | null = null;
  let legacy: Promise<LegacyCandidate[]> | null = null;
  return {
    ...services,
    diagnostics: () => (diagnostics ??= services.diagnostics()),
    legacyCandidates: () => (legacy ??= services.legacyCandidates()),
  };
}
