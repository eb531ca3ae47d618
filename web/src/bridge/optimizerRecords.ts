// The optimizer records and requests the page sends and reads, with the keys the application
// writes. The optimizer commands are not in the exported command description yet, so their
// shapes are kept here; unknown members are passed through untouched.
import type { JsonValue } from '../generated/commands';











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

// The records the application describes come from the generated command bindings.
export type { OptimizerCapabilities, OptimizerResourceRef, OptimizerUsageSummary, OptimizerRunRecord, OptimizerEventEnvelope, OptimizerStateSlice, OptimizerQuery, OptimizerRecipeRunRequest, OptimizerImportLocalRequest, OptimizerReconcileRequest } from '../generated/commands';
