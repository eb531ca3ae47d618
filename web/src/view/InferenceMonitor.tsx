// The local model's live telemetry: a snapshot, then the server's stream while the monitor is
// shown. Leaving stops the stream.
import { useEffect, useState } from 'react';

import { errorText } from '../bridge/errors';
import { listen } from '../bridge/events';
import { bridgeGroups as bridge } from '../bridge/groups';
import * as commands from '../generated/commands';
import { EMPTY_MONITOR, mergeInference, SharedInferenceStream, type MonitorState } from '../page/inferenceMonitor';
import { formatBytes, formatNumber, useToast } from './common';

const stream = new SharedInferenceStream({ start: () => commands.devureInferenceStreamStart(), stop: () => commands.devureInferenceStreamStop() });

export function InferenceMonitor({ keep }: { keep: number }) {
  const toast = useToast();
  const [state, setState] = useState<MonitorState>(EMPTY_MONITOR);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let stop: (() => Promise<void>) | null = null;
    void commands.devureInferenceSnapshot().then((r) => {
      if (!live) return;
      if (r.status === 'ok') setState((s) => mergeInference(s, r.data, keep));
      else setFailure(r.error);
    });
    let release: (() => void) | null = null;
    listen<commands.DevureInference>('devure:inference', ({ payload }) => setState((s) => mergeInference(s, payload, keep))).then(
      (u) => {
        if (!live) return void u();
        stop = u;
        release = stream.acquire();
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (stop) void stop();
      release?.();
    };
  }, [keep]);

  const free = async () => {
    try {
      const outcome = await bridge.devure.freeMemory();
      toast(`${outcome.released ? 'Memory released' : 'Nothing released'}${outcome.conflict ? ' (a generation is running)' : ''}${outcome.detail ? `: ${outcome.detail}` : ''}`);
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };
  const latest = state.latest;
  const speeds = state.history.map((p) => p.decodeTps ?? 0);
  const top = Math.max(1, ...speeds);
  return (
    <div className="inference-monitor" data-testid="inference-monitor">
      {failure && <p className="muted">Local inference: {failure}</p>}
      {latest && (
        <p className="muted">
          {latest.model ?? 'No model'} · {latest.resident ? `resident ${formatBytes(latest.residentBytes)}` : 'not resident'} · queue {formatNumber(latest.queueDepth)}/
          {formatNumber(latest.queueCapacity)} · decode p50 {formatNumber(latest.rolling?.decodeTpsP50, 1)} tokens/s
        </p>
      )}
      <svg className="sparkline" viewBox={`0 0 ${keep} 20`} preserveAspectRatio="none" aria-label="Decode speed">
        <polyline fill="none" stroke="currentColor" strokeWidth="0.5" points={speeds.map((v, i) => `${i},${20 - (v / top) * 18}`).join(' ')} />
      </svg>
      <button onClick={() => void free()}>Free memory</button>
    </div>
  );
}
