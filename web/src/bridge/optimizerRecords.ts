// The optimizer records and requests the page sends and reads, with the keys the application
// writes. The optimizer commands are not in the exported command description yet, so their
// shapes are kept here; unknown members are passed through untouched.
import type { JsonValue } from '../generated/commands';

export interface OptimizerCapabilities {
  cancel: boolean;
  pause: boolean;
  resume: boolean;
  streamEvents: boolean;
  stateSlices: boolean;
  candidates: boolean;
  checkpoints: boolean;
  checkpointEvaluations: boolean;
  inferenceEndpoint: boolean;
  localSlotBinding: boolean;
}

export interface OptimizerResourceRef {
  kind: string;
  id: string;
  digest?: string;
  role?: string;
  title?: string;
  metadata: JsonValue;
}

export interface OptimizerUsageSummary {
  costUsd?: number | null;
  promptTokens: number;
  completionTokens: number;
  rollouts: number;
  wallTimeMs: number;
  extra: Record<string, JsonValue>;
}

/** One optimizer run ("optimizer_run.v1"). */
export interface OptimizerRunRecord {
  schemaVersion: string;
  id: string;
  algorithmId: string;
  algorithmVersion?: string;
  status: string;
  source: string;
  objective?: string;
  projectRef?: string;
  sessionRef?: string;
  createdAt: string;
  startedAt?: string;
  finishedAt?: string;
  cursorSeq?: number;
  capabilities: Partial<OptimizerCapabilities>;
  executionBindings: JsonValue[];
  inputRefs: OptimizerResourceRef[];
  outputRefs: OptimizerResourceRef[];
  visualRefs: OptimizerResourceRef[];
  summary: JsonValue;
  usage: OptimizerUsageSummary;
  error?: JsonValue;
}

/** One normalized optimizer event ("optimizer_event.v1"). */
export interface OptimizerEventEnvelope {
  schemaVersion: string;
  eventId?: string;
  type: string;
  sequenceNumber: number;
  occurredAt: string;
  optimizerRunId: string;
  algorithmId: string;
  level?: string;
  item?: JsonValue;
  delta: Record<string, JsonValue>;
  snapshot?: Record<string, JsonValue>;
  usageDelta?: Record<string, JsonValue>;
  artifactRefs?: JsonValue[];
  error?: JsonValue;
  raw: JsonValue;
}

/** One projected slice of a run ("optimizer_state_slice.v1"). */
export interface OptimizerStateSlice {
  schemaVersion: string;
  projectionSchemaVersion: string;
  runId: string;
  algorithmId: string;
  sliceId: string;
  cursorSeq: number;
  updatedAt: string;
  data: JsonValue;
}

/** The listing filter; a key left out does not filter. */
export interface OptimizerQuery {
  status?: string;
  algorithmId?: string;
  source?: string;
  search?: string;
  sessionRef?: string;
  limit?: number;
  offset?: number;
}

export interface OptimizerRecipeRunRequest {
  recipeId: string;
  sessionRef?: string | null;
  openVisual?: boolean | null;
  baseModel?: string | null;
  datasetShard?: string | null;
  candidateSetId?: string | null;
}

export interface OptimizerImportLocalRequest {
  path: string;
  sessionRef?: string | null;
  openVisual?: boolean | null;
}

export interface OptimizerReconcileRequest {
  optimizerRunId: string;
  afterSeq?: number | null;
  openVisual?: boolean | null;
}

/** A catalog entry of a recipe; the keys every family writes, the rest passed through. */
export interface OptimizerRecipeEntry {
  id: string;
  title?: string;
  algorithmId?: string;
  task?: string;
  availability?: string;
  availabilityReason?: string | null;
  limits?: Record<string, JsonValue>;
  [key: string]: JsonValue | undefined;
}

/** An entry of the algorithm list. */
export interface OptimizerAlgorithmEntry {
  id: string;
  title?: string;
  availability?: string;
  description?: string;
  [key: string]: JsonValue | undefined;
}
