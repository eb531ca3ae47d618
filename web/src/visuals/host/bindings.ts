// A visual's bindings as the template host reads them: the canonical envelope
// {"schemaVersion": "orvex.visual-bindings.v1", "slots": [...]}. The two older shapes (a map of
// slot descriptors keyed by slot, or a plain bag of values) are upgraded here so that old visuals
// still draw; anything else is refused.
import type { JsonValue, TemplateMeta } from '../../generated/commands';

export const BINDINGS_SCHEMA = 'orvex.visual-bindings.v1';
const KINDS = new Set(['inline', 'run_ref', 'fixture', 'trace_v5', 'live_sse', 'local_cas', 'optimizer_run', 'query_snapshot']);

export type Slot = Record<string, JsonValue>;

export type ReadBindings =
  | { state: 'canonical'; slots: Slot[] }
  | { state: 'upgraded'; slots: Slot[]; shape: 'upgraded_slot_map' | 'upgraded_prop_bag' }
  | { state: 'invalid'; message: string };

function record(value: unknown): Record<string, JsonValue> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, JsonValue>) : null;
}

function isDescriptor(value: unknown): boolean {
  const v = record(value);
  return !!v && typeof v.kind === 'string' && KINDS.has(v.kind) && ['slot', 'source', 'data', 'poll_url'].some((k) => k in v);
}

export function readBindings(bindings: JsonValue | undefined): ReadBindings {
  const object = record(bindings ?? {});
  if (!object) return { state: 'invalid', message: 'visual bindings must be a JSON object' };
  if ('schemaVersion' in object) {
    if (object.schemaVersion !== BINDINGS_SCHEMA) return { state: 'invalid', message: `unsupported visual bindings schemaVersion ${JSON.stringify(object.schemaVersion)}` };
    if (!Array.isArray(object.slots)) return { state: 'invalid', message: 'canonical visual bindings require a slots array' };
    const slots = object.slots.map(record);
    if (slots.some((s) => !s || typeof s.slot !== 'string' || typeof s.kind !== 'string')) return { state: 'invalid', message: 'every binding slot needs a slot name and a kind' };
    return { state: 'canonical', slots: slots as Slot[] };
  }
  const keys = Object.keys(object).sort();
  if (keys.length === 0) return { state: 'canonical', slots: [] };
  if (keys.some((k) => isDescriptor(object[k]))) {
    return { state: 'upgraded', shape: 'upgraded_slot_map', slots: keys.filter((k) => isDescriptor(object[k])).map((k) => ({ slot: k, ...(object[k] as Slot) })) };
  }
  return { state: 'upgraded', shape: 'upgraded_prop_bag', slots: keys.map((k) => ({ slot: k, kind: 'inline', data: object[k] })) };
}

/** The slots the template marks required that no binding feeds. */
export function unresolvedSlots(template: Pick<TemplateMeta, 'slots'> | null, slots: Slot[]): string[] {
  const declared = Array.isArray(template?.slots) ? template.slots : [];
  return declared
    .map(record)
    .filter((s): s is Record<string, JsonValue> => !!s && s.required === true && typeof s.slot === 'string')
    .map((s) => s.slot as string)
    .filter((name) => !slots.some((b) => b.slot === name));
}
