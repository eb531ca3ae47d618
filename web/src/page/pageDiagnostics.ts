// What the page reports about itself through diagnostics_report: secrets and prompts are taken
// out of the details, long texts are cut, and the same report is sent at most once in 10 s.
import type { DiagnosticReportRequest } from '../generated/commands';
import { direct } from './direct';

export const REPEAT_WINDOW_MS = 10_000;
const REMEMBERED = 256;
const TEXT_LIMIT = 2000;
const REDACTED = new Set(['authorization', 'api_key', 'api-key', 'apikey', 'token', 'secret', 'password', 'cookie', 'credential', 'prompt', 'messages']);

export interface PageDiagnostic {
  severity: 'error' | 'warn';
  component: 'renderer' | 'visual-host';
  event: string;
  code: string;
  message: string;
  retryable?: boolean;
  sessionId?: string | null;
  turnId?: string | null;
  toolCallId?: string | null;
  commandId?: string | null;
  visualId?: string | null;
  visualRevision?: number | null;
  containerId?: string | null;
  rolloutId?: string | null;
  streamId?: string | null;
  optimizerRunId?: string | null;
  traceId?: string | null;
  details?: Record<string, unknown> | null;
}

const OPTIONAL_FIELDS = ['sessionId', 'turnId', 'toolCallId', 'commandId', 'visualId', 'visualRevision', 'containerId', 'rolloutId', 'streamId', 'optimizerRunId', 'traceId'] as const;

/** `value` without secret members (at any depth) and with long texts cut. */
export function redactDetails(value: unknown): unknown {
  if (typeof value === 'string') return value.length > TEXT_LIMIT ? `${value.slice(0, TEXT_LIMIT)}…` : value;
  if (Array.isArray(value)) return value.map(redactDetails);
  if (typeof value === 'object' && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) {
      if (!REDACTED.has(key.toLowerCase())) out[key] = redactDetails(member);
    }
    return out;
  }
  return value;
}

/** The request of diagnostics_report, every field in place. */
export function reportRequest(diagnostic: PageDiagnostic): Record<string, unknown> {
  const request: Record<string, unknown> = {
    severity: diagnostic.severity,
    component: diagnostic.component,
    event: diagnostic.event,
    code: diagnostic.code,
    message: diagnostic.message,
    retryable: diagnostic.retryable ?? false,
  };
  for (const field of OPTIONAL_FIELDS) request[field] = diagnostic[field] ?? null;
  request.details = diagnostic.details ? redactDetails(diagnostic.details) : null;
  return request;
}

export class PageDiagnostics {
  private sent = new Map<string, number>();

  constructor(
    private send: (request: Record<string, unknown>) => Promise<unknown>,
    private now: () => number = Date.now,
  ) {}

  /** Sends the report unless the same one went out less than 10 s ago; never throws. */
  report(diagnostic: PageDiagnostic): boolean {
    const key = [diagnostic.component, diagnostic.code, diagnostic.visualId, diagnostic.streamId, diagnostic.rolloutId, diagnostic.message]
      .map((part) => part ?? '')
      .join('\u0000');
    const now = this.now();
    const last = this.sent.get(key);
    if (last !== undefined && now - last < REPEAT_WINDOW_MS) return false;
    this.sent.delete(key);
    this.sent.set(key, now);
    if (this.sent.size > REMEMBERED) {
      for (const [held, at] of this.sent) if (now - at >= REPEAT_WINDOW_MS) this.sent.delete(held);
      // Still full of recent keys: forget the oldest ones.
      for (const held of this.sent.keys()) {
        if (this.sent.size <= REMEMBERED) break;
        this.sent.delete(held);
      }
    }
    this.send(reportRequest(diagnostic)).catch(() => undefined);
    return true;
  }
}

let shared: PageDiagnostics | null = null;

/** The page's one diagnostics sink, made on first use; every view reports through it. */
export function pageDiagnostics(): PageDiagnostics {
  shared ??= new PageDiagnostics((request) => direct.diagnosticsReport(request as unknown as DiagnosticReportRequest));
  return shared;
}
