// The local model's status, kept current while the page runs: a poll every 2.5 s, and the status
// subscription (the pushed "devure:status" event) with a read of its own every 5 s, so a missed
// push never leaves the status stale for long.
import type { DevureStatus } from '../generated/commands';

export const STATUS_POLL_MS = 2500;
export const SUBSCRIPTION_POLL_MS = 5000;

export interface DeviceStatusPort {
  read: () => Promise<DevureStatus>;
  /** Listens to the pushed status; resolves to the function that stops listening. */
  listen: (onStatus: (status: DevureStatus) => void) => Promise<() => unknown>;
}

/** Starts both; the returned function stops them. A failed read is skipped. */
export function followDeviceStatus(port: DeviceStatusPort, onStatus: (status: DevureStatus) => void): () => void {
  let live = true;
  let unlisten: (() => unknown) | null = null;
  const show = (status: DevureStatus) => {
    if (live) onStatus(status);
  };
  const read = () => void port.read().then(show, () => undefined);
  const poll = setInterval(read, STATUS_POLL_MS);
  let subscription: ReturnType<typeof setInterval> | null = null;
  port.listen(show).then(
    (stop) => {
      if (!live) return void stop();
      unlisten = stop;
      subscription = setInterval(read, SUBSCRIPTION_POLL_MS);
    },
    () => undefined,
  );
  return () => {
    live = false;
    clearInterval(poll);
    if (subscription) clearInterval(subscription);
    if (unlisten) void unlisten();
  };
}
