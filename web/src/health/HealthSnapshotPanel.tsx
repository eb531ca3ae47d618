// The landing's health panel: the installation's health snapshot and the device usage of the
// last 7 days and of all time, as the start-up answers give them; above them, while the disk of
// the data root is full, which disk it is and what takes its room.
import { fullDiskNotice, healthRows, usageLine, type HealthSnapshot } from './healthSnapshot';

export function HealthSnapshotPanel({ snapshot }: { snapshot: HealthSnapshot }) {
  const rows = healthRows(snapshot);
  return (
    <section className="panel" aria-labelledby="health-snapshot-title" data-testid="health-snapshot">
      <h2 id="health-snapshot-title">This installation</h2>
      {snapshot.fullDisk && (
        <p className="warning" role="alert" data-testid="health-full-disk">
          {fullDiskNotice(snapshot.fullDisk)}
        </p>
      )}
      <dl className="facts">
        {rows.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd data-testid={`health-${label.toLowerCase().replace(/\s+/g, '-')}`}>{value}</dd>
          </div>
        ))}
      </dl>
      <h3>Device usage</h3>
      <dl className="facts" data-testid="device-usage">
        <div>
          <dt>Last 7 days</dt>
          <dd data-testid="device-usage-week">{usageLine(snapshot.usage.week)}</dd>
        </div>
        <div>
          <dt>All time</dt>
          <dd data-testid="device-usage-all">{usageLine(snapshot.usage.allTime)}</dd>
        </div>
      </dl>
    </section>
  );
}
