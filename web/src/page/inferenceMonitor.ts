// The local inference monitor: the newest telemetry of the local model server and a short
// history of its decode speed and queue, kept to a fixed number of points.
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
