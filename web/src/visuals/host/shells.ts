// The template shells this page carries: the page modules that draw a visual of a registered
// template, each loaded as its own chunk when first needed. Only these run; a visual's saved
// source never does, and a template without a shell here is shown as unavailable. Diagram
// templates need none: the application draws them (visualsModel's isRenderedVisual).
import type { ComponentType } from 'react';

import type { JsonValue, VisualRecord } from '../../generated/commands';
import type { RunReplayState } from '../../optimizers/runReplay';
import type { LiveReplay } from '../useLiveReplay';
import type { Slot } from './bindings';
import type { ObservedState } from './observation';

export interface ShellReport {
  message: string;
  code?: string;
  event?: string;
  severity?: 'error' | 'warn';
  details?: Record<string, unknown> | null;
}

export interface ShellProps {
  visual: VisualRecord;
  title: string;
  slots: Slot[];
  /** Resolved trace projections by trace digest. */
  projections: Record<string, JsonValue>;
  live: LiveReplay;
  /** The replay of the optimizer run the visual's "optimizer_run" slot names; null for other visuals. */
  optimizer?: RunReplayState | null;
  /** Reports a problem of the shell through the page's diagnostics, as the visual host. */
  report: (report: ShellReport) => void;
  /** Tells the host what the shell drew (for templates that ask for rendered observations). */
  observe: (state: Partial<ObservedState>) => void;
}

export interface ShellModule {
  Shell?: ComponentType<ShellProps>;
  default?: ComponentType<ShellProps>;
}

const SHELLS: Record<string, () => Promise<ShellModule>> = {
  'trace.rollout_inspector.v1': () => import('./RolloutInspectorShell'),
  'trace.catalog.v1': () => import('./TraceCatalogShell'),
  'optimizer.gepa.live.v1': () => import('./OptimizerRunShell'),
  'optimizer.eval.live.v1': () => import('./OptimizerRunShell'),
  'optimizer.sft.live.v1': () => import('./OptimizerRunShell'),
  'optimizer.dag.live.v1': () => import('./OptimizerRunShell'),
  'optimizer.run.v1': () => import('./OptimizerRunShell'),
};

export function shellImporter(templateId: string): (() => Promise<ShellModule>) | null {
  return Object.prototype.hasOwnProperty.call(SHELLS, templateId) ? SHELLS[templateId] : null;
}
