// Runs the live replay of an open visual: passes every 500 ms until every stream is closed, a
// failure, or 15 s without any stream answering.
import { useEffect, useState } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { JsonValue } from '../generated/commands';
import { pageDiagnostics } from '../page/pageDiagnostics';
import { declaredStreams, PASS_INTERVAL_MS, ReplayError, replayPass, SUBSCRIBE_TIMEOUT_MS, subscribeTimeout, type StreamState } from './streamReplay';

export interface LiveReplay {
  /** "subscribed": an optimizer run visual caught up and following its run. */
  state: 'none' | 'live' | 'subscribed' | 'terminal' | 'failed';
  events: number;
  missingTransport: string[];
  error: string | null;
}

export function useLiveReplay(visualId: string, bindings: JsonValue | undefined): LiveReplay {
  const [replay, setReplay] = useState<LiveReplay>({ state: 'none', events: 0, missingTransport: [], error: null });
  const key = JSON.stringify(bindings ?? null);
  useEffect(() => {
    const { streams, missingTransport } = declaredStreams(JSON.parse(key) as JsonValue);
    setReplay({ state: streams.length ? 'live' : 'none', events: 0, missingTransport, error: null });
    if (!streams.length) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const started = Date.now();
    // A poll that never answers holds its pass, so the deadline has a timer of its own.
    const deadline = setTimeout(() => {
      const timeout = subscribeTimeout(streams, states, Date.now() - started);
      if (timeout && !stopped) {
        stopped = true;
        fail(timeout);
        pageDiagnostics().report({ severity: 'error', component: 'renderer', event: 'stream.subscribe.timeout', code: 'stream_subscribe_timeout', message: timeout, retryable: true, visualId });
      }
    }, SUBSCRIBE_TIMEOUT_MS);
    const states = new Map<string, StreamState>();
    const poll = (pollUrl: string, after: number, limit: number) => bridge.visuals.pollStream({ visualId, pollUrl, after, limit });
    const onEvents = (_stream: string, events: unknown[]) => setReplay((r) => ({ ...r, events: r.events + events.length }));
    const fail = (message: string) => setReplay((r) => ({ ...r, state: 'failed', error: message }));
    const run = async () => {
      try {
        const outcome = await replayPass(streams, states, poll, onEvents);
        if (stopped) return;
        setReplay((r) => ({ ...r, state: outcome }));
        if (outcome === 'live') timer = setTimeout(() => void run(), PASS_INTERVAL_MS);
      } catch (error) {
        if (stopped) return;
        stopped = true;
        clearTimeout(deadline);
        // The replay ends here; the same failure is reported at most once in 10 s.
        fail(errorText(error));
        pageDiagnostics().report({
          severity: 'error',
          component: 'renderer',
          event: 'stream.replay.failed',
          code: 'stream_interrupted',
          message: errorText(error),
          retryable: true,
          visualId,
          streamId: error instanceof ReplayError ? error.stream : null,
        });
      }
    };
    void run();
    return () => {
      stopped = true;
      clearTimeout(deadline);
      if (timer) clearTimeout(timer);
    };
  }, [visualId, key]);
  return replay;
}
