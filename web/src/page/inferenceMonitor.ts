// The local inference monitor: the newest telemetry of the local model server and a short
// history of its decode speed and queue, kept to a fixed number of points; and the server's
// inference stream, shared by every monitor on screen.
import type { DevureInference } from '../generated/commands';

export interface MonitorPoint {
  at: number;
  decodeTps: number | null;
  queueDepth: number | null;
  residentBytes: number | null;
}

export interface MonitorState {
  latest: DevureInference | null;
  history: MonitorPoint[];
}

export const EMPTY_MONITOR: MonitorState = { latest: null, history: [] };

/** Adds a snapshot to the monitor, keeping the last `keep` points. */
export function mergeInference(state: MonitorState, snapshot: DevureInference | null, keep: number, at = Date.now()): MonitorState {
  if (typeof snapshot !== 'object' || snapshot === null) return state;
  const point: MonitorPoint = {
    at,
    decodeTps: snapshot.active?.decodeTokensPerSecond ?? snapshot.rolling?.decodeTpsP50 ?? null,
    queueDepth: snapshot.queueDepth,
    residentBytes: snapshot.residentBytes,
  };
  const history = [...state.history, point];
  return { latest: snapshot, history: history.slice(Math.max(0, history.length - keep)) };
}

export interface InferenceStreamPort {
  start: () => Promise<unknown>;
  stop: () => Promise<unknown>;
}

/**
 * The server's inference stream is one for the whole page, while several monitors may show it at
 * once (the rail beside a conversation and its Inference tab): the first monitor starts it and
 * the last one to leave stops it, so closing one never freezes another.
 */
export class SharedInferenceStream {
  private users = 0;

  constructor(private port: InferenceStreamPort) {}

  /** Takes a share of the stream; the returned function gives it back (once). */
  acquire(): () => void {
    if (this.users++ === 0) void this.port.start().catch(() => undefined);
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--this.users === 0) void this.port.stop().catch(() => undefined);
    };
  }
}
