import { describe, expect, it, vi } from 'vitest';

import { explainRequest, queryRequest, DEFAULT_FILTERS, LatestOnly } from './diagnosticsQuery';
import { PageDiagnostics, redactDetails } from './pageDiagnostics';

const diagnostic = { severity: 'error' as const, component: 'renderer' as const, event: 'provider.activity.stalled', code: 'provider_stalled', message: 'stalled' };

describe('page diagnostics', () => {
  it.each([
    [9_000, 1],
    [11_000, 2],
  ])('two identical reports %i ms apart send %i', (gap, sends) => {
    let now = 0;
    const send = vi.fn(async () => undefined);
    const reporter = new PageDiagnostics(send, () => now);
    reporter.report(diagnostic);
    now += gap;
    reporter.report(diagnostic);
    expect(send).toHaveBeenCalledTimes(sends);
  });

  it('sends a report that differs in message or visual at once, and ignores a failed send', async () => {
    const send = vi.fn(async (_request: Record<string, unknown>) => Promise.reject('offline'));
    const reporter = new PageDiagnostics(send, () => 0);
    expect(reporter.report(diagnostic)).toBe(true);
    expect(reporter.report({ ...diagnostic, message: 'other' })).toBe(true);
    expect(reporter.report({ ...diagnostic, visualId: 'v1' })).toBe(true);
    expect(send).toHaveBeenCalledTimes(3);
    expect(send.mock.calls[0][0]).toMatchObject({ retryable: false, sessionId: null, traceId: null, details: null });
  });

  it('removes secrets and prompts at any depth and cuts long texts', () => {
    const long = 'x'.repeat(2500);
    expect(redactDetails({ Authorization: 'Bearer k', nested: { API_KEY: 'k', Prompt: 'p', keep: long }, list: [{ token: 't', ok: 1 }] })).toEqual({
      nested: { keep: `${'x'.repeat(2000)}…` },
      list: [{ ok: 1 }],
    });
  });
});

describe('diagnostics panel requests', () => {
  it('builds the query from the filters and scopes "This task" to the open visual first', () => {
    expect(queryRequest(DEFAULT_FILTERS, { sessionId: 's', visualId: null })).toEqual({ since: '2h', limit: 200, severity: ['error', 'warn'] });
    expect(
      queryRequest({ since: '7d', scope: 'providers', errorsOnly: false, code: 'provider_stalled', thisTask: true }, { sessionId: 's', visualId: 'v' }),
    ).toEqual({ since: '7d', limit: 200, scope: ['providers'], code: ['provider_stalled'], visual_id: 'v' });
    expect(queryRequest({ ...DEFAULT_FILTERS, thisTask: true }, { sessionId: 's', visualId: null }).session_id).toBe('s');
  });

  it('explains only an event that names something', () => {
    expect(explainRequest({ session_id: 's', code: 'x', trace_id: '' }, '2h')).toEqual({ session_id: 's', since: '2h' });
    expect(explainRequest({ code: 'x' }, '2h')).toBeNull();
  });

  it('delivers only the newest load', async () => {
    const latest = new LatestOnly();
    let release: (v: string) => void = () => undefined;
    const slow = new Promise<string>((resolve) => (release = resolve));
    const seen: string[] = [];
    const first = latest.run(() => slow, (v) => seen.push(v), () => undefined);
    await latest.run(async () => 'new', (v) => seen.push(v), () => undefined);
    release('old');
    await first;
    expect(seen).toEqual(['new']);
  });
});
