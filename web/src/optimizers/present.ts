// How the optimizer views say things: machine words (statuses, phases, event types, keys) in the
// words a person reads, times in local time to the second, a run's usage as its events reported
// it, and why a run failed.
import type { OptimizerEventEnvelope, OptimizerRunRecord } from '../bridge/optimizerRecords';
import type { JsonValue } from '../generated/commands';

/** Letters kept in capitals when a key or word is spelled out. */
const ACRONYMS: Record<string, string> = { usd: 'USD', id: 'ID', ids: 'IDs', url: 'URL', gpu: 'GPU', sft: 'SFT', gepa: 'GEPA', llm: 'LLM', api: 'API', ms: 'ms', f1: 'F1' };

/**
 * A machine word as words: "not_installed" → "Not installed", "trainReward" → "Train reward",
 * "cost_usd" → "Cost USD". Blank text stays blank.
 */
export function words(text: string): string {
  const spaced = text
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_\-.]+/g, ' ')
    .trim()
    .toLowerCase();
  if (!spaced) return '';
  const out = spaced.split(/\s+/).map((w) => ACRONYMS[w] ?? w);
  const first = out[0];
  out[0] = first === first.toLowerCase() ? first.charAt(0).toUpperCase() + first.slice(1) : first;
  return out.join(' ');
}

/** A run status or a plugin phase in words ("Unknown" for none). */
export function statusWords(status: string | null | undefined): string {
  return status ? words(status) : 'Unknown';
}

/** The parts of an event type that only name its family, dropped when the type is spelled out. */
const FAMILY_PARTS = new Set(['optimizer', 'gepa', 'sft', 'eval', 'ro-ro', 'goex', 'vask']);

/** An event type as words: "optimizer.run.failed" → "Run failed", "sft.checkpoint.ready" → "Checkpoint ready". */
export function eventWords(type: string): string {
  const parts = type.split('.');
  while (parts.length > 1 && FAMILY_PARTS.has(parts[0])) parts.shift();
  return words(parts.join(' '));
}

const ISO = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?\s*(Z|[+-]\d{2}:?\d{2})?$/i;
const pad = (n: number) => String(n).padStart(2, '0');

/**
 * An RFC 3339 time in local time to the second ("2026-12-17 23:44:50"). A time without an
 * offset is taken as UTC, as the application writes its times. Other text is returned as it is.
 */
export function localTime(text: string | null | undefined): string {
  if (!text) return '—';
  const m = ISO.exec(text.trim());
  if (!m) return text;
  let ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0);
  const zone = m[8];
  if (zone && zone.toUpperCase() !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    const digits = zone.slice(1).replace(':', '');
    ms -= sign * (+digits.slice(0, 2) * 60 + +digits.slice(2, 4)) * 60_000;
  }
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/**
 * A time as `localTime` gives it, cut to the time of day when it falls on the same local day as
 * `day` (a time too): the rows of one run's events mostly share their day.
 */
export function timeOfDay(text: string | null | undefined, day: string | null | undefined): string {
  const full = localTime(text);
  const reference = localTime(day);
  return full.length === 19 && reference.slice(0, 10) === full.slice(0, 10) ? full.slice(11) : full;
}

/** The local day of a time ("2026-12-17"), or "" when it is not one. */
export function localDay(text: string | null | undefined): string {
  const full = localTime(text);
  return full.length === 19 ? full.slice(0, 10) : '';
}

/** "1 event", "2 events", "1,200 events". */
export function counted(n: number, noun: string): string {
  return `${n.toLocaleString('en-US')} ${noun}${n === 1 ? '' : 's'}`;
}

function object(value: JsonValue | undefined | null): Record<string, JsonValue> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
}

function num(value: JsonValue | undefined): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** The message an error value carries: its "message", the text itself, else its JSON. */
export function errorMessage(error: JsonValue | undefined | null): string | null {
  if (error === undefined || error === null) return null;
  if (typeof error === 'string') return error.trim() || null;
  const o = object(error);
  if (o && typeof o.message === 'string' && o.message.trim()) return o.message.trim();
  return JSON.stringify(error);
}

/**
 * The message of the newest diagnostic among a run's events (an event at level "error", of a
 * diagnostic type, or carrying an error) that says something `known` does not already say.
 */
export function latestDiagnostic(events: readonly OptimizerEventEnvelope[], known: string | null = null): string | null {
  for (let i = events.length - 1; i >= 0; i -= 1) {
    const e = events[i];
    if (e.level !== 'error' && !e.type.endsWith('.diagnostic') && e.error === undefined) continue;
    const message = diagnosticMessage(e);
    if (message && (!known || !known.includes(message))) return message;
  }
  return null;
}

function diagnosticMessage(event: OptimizerEventEnvelope): string | null {
  return errorMessage(event.error) ?? (typeof object(event.delta)?.message === 'string' ? (object(event.delta)!.message as string) : null);
}

export interface RunFailure {
  /** The run's stored error. */
  reason: string;
  /** The message of its newest diagnostic, when it says more than the reason. */
  diagnostic: string | null;
}

/**
 * Why a failed run failed, or why a cancelled or interrupted run ended when it stores a reason (a
 * cap it exceeded, the application closing under it): its stored error, and the message of its
 * newest diagnostic event when one is known and says something else. For a run that has not
 * ended, an error that tells of its service meanwhile: a cloud run the service no longer knows
 * (code "run_not_found"), or a run whose service has not answered for a while (code
 * "service_not_answering"). Null for any other run.
 */
const SAID_WHILE_RUNNING = new Set(['run_not_found', 'service_not_answering']);

export function runFailure(run: Pick<OptimizerRunRecord, 'status' | 'error'>, events: readonly OptimizerEventEnvelope[] = []): RunFailure | null {
  if (run.status !== 'failed' && run.status !== 'cancelled' && run.status !== 'interrupted') {
    const code = object(run.error as JsonValue | undefined)?.code;
    return typeof code === 'string' && SAID_WHILE_RUNNING.has(code) ? { reason: errorMessage(run.error) ?? code, diagnostic: null } : null;
  }
  const stored = errorMessage(run.error);
  const reason = stored ?? (run.status === 'failed' ? latestDiagnostic(events) : null);
  if (!reason) return run.status === 'failed' ? { reason: 'The run failed without a stored reason', diagnostic: null } : null;
  return { reason, diagnostic: latestDiagnostic(events, reason) };
}

/** The first line of a text, cut to `max` characters. */
export function firstLine(text: string, max = 160): string {
  const line = text.split('\n').find((l) => l.trim()) ?? text;
  return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}

const usd = (value: number) => `$${value < 0.01 && value > 0 ? value.toFixed(4) : value.toFixed(2)}`;
const count = (value: number) => value.toLocaleString('en-US');

/**
 * The run's usage as its events reported it: the settled cost (or that it is unknown), only the
 * counters that something was reported for, the wall time, and the paid-compute cap the run was
 * approved for. Null when nothing was reported.
 */
export function usageText(usage: OptimizerRunRecord['usage'] | undefined | null): string | null {
  if (!usage) return null;
  const parts: string[] = [];
  const extra = object(usage.extra) ?? {};
  const cost = num(usage.costUsd as JsonValue | undefined);
  if (cost !== null) parts.push(`${usd(cost)} spent`);
  else if (extra.costTelemetryComplete === false) parts.push('cost not reported');
  const counters: Array<[JsonValue | undefined, string]> = [
    [usage.promptTokens as JsonValue, 'prompt tokens'],
    [usage.completionTokens as JsonValue, 'completion tokens'],
    [usage.rollouts as JsonValue, 'rollouts'],
  ];
  for (const [value, label] of counters) {
    const n = num(value);
    if (n) parts.push(`${count(n)} ${label}`);
  }
  const wall = num(usage.wallTimeMs as JsonValue);
  if (wall) parts.push(`${(wall / 1000).toFixed(wall < 10_000 ? 1 : 0)} s of work`);
  const cap = object(object(extra.paidComputeApproval)?.cap);
  if (cap) {
    const limits: string[] = [];
    const micros = num(cap.maxCostUsdMicros);
    if (micros !== null) limits.push(usd(micros / 1_000_000));
    const rollouts = num(cap.maxRollouts);
    if (rollouts !== null) limits.push(`${count(rollouts)} rollouts`);
    if (limits.length) parts.push(`approved up to ${limits.join(' and ')}`);
  }
  return parts.length ? parts.join(' · ') : null;
}
