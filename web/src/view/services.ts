// What the first view needs from the application, so that it can be shown against fakes.
import { bridgeGroups } from '../bridge/groups';
import { listen, type UnlistenFn } from '../bridge/events';

export interface InstanceDiagnostics {
  mode: string;
  name: string | null;
  displayName: string;
  appVersion: string;
  dataRoot: string;
  [key: string]: unknown;
}

export interface CoreDiagnostics {
  databasePath: string;
  schemaVersion: number;
  integrityOk: boolean;
  contentStorePath: string;
  journalHead: number;
  sessionCount: number;
  runCount: number;
  visualCount: number;
  migrationComplete: boolean;
}

export interface ViewServices {
  instance(): Promise<InstanceDiagnostics>;
  diagnostics(): Promise<CoreDiagnostics>;
  onRuntimeEvent(handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

export const shellServices: ViewServices = {
  instance: () => bridgeGroups.desktop.getInstanceDiagnostics() as Promise<InstanceDiagnostics>,
  diagnostics: () => bridgeGroups.core.diagnostics() as Promise<CoreDiagnostics>,
  onRuntimeEvent: (handler) => listen('runtime:event', (event) => handler(event.payload)),
};
