import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { HealthSnapshotPanel } from './HealthSnapshotPanel';
import { healthSnapshot, NO_ANSWERS } from './healthSnapshot';

const diagnostics = { databasePath: '/d', schemaVersion: 19, integrityOk: true, contentStorePath: '/c', journalHead: 4, sessionCount: 0, runCount: 1, visualCount: 0, migrationComplete: true };

describe('the installation panel', () => {
  it('names a full disk and what takes its room, and says nothing of a disk with room', () => {
    const words = 'the disk holding /data is full (0 B of 64.0 MiB free; the most room under it is taken by optimizers/eval/runs/opt_eval_1/worker.stdout.raw (55.0 MiB))';
    const { unmount } = render(<HealthSnapshotPanel snapshot={healthSnapshot({ ...NO_ANSWERS, diagnostics: { ...diagnostics, fullDisk: words } })} />);
    expect(screen.getByTestId('health-full-disk').textContent).toBe(
      'The disk holding /data is full (0 B of 64.0 MiB free; the most room under it is taken by optimizers/eval/runs/opt_eval_1/worker.stdout.raw (55.0 MiB)). ' +
        'What the application records cannot be stored until there is room: move or delete what takes it.',
    );
    unmount();
    render(<HealthSnapshotPanel snapshot={healthSnapshot({ ...NO_ANSWERS, diagnostics })} />);
    expect(screen.queryByTestId('health-full-disk')).toBeNull();
  });
});
