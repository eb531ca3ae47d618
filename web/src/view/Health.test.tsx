import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { Health as App } from './Health';
import { unwrap, type CoreDiagnostics, type InstanceDiagnostics, type ViewServices } from './services';

afterEach(cleanup);

const instance: InstanceDiagnostics = {
  mode: 'development',
  name: 'dev-2',
  displayName: 'Orvex Desktop · dev-2',
  appVersion: '0.4.0',
  sourceRevision: 'unknown',
  buildRevision: 'unknown',
  buildTimestamp: 'unknown',
  executableDigest: null,
  processId: 42,
  executable: '/usr/bin/orvex-desktop',
  dataRoot: '/tmp/x',
  viteUrl: null,
  manifest: null,
};

const diagnostics: CoreDiagnostics = {
  databasePath: '/tmp/x/storage/orvex.db',
  schemaVersion: 19,
  integrityOk: true,
  contentStorePath: '/tmp/x/storage/content',
  journalHead: 3,
  sessionCount: 0,
  runCount: 0,
  visualCount: 0,
  migrationComplete: true,
};

const stored = (sequence: number, kind: string, source: AppEvent['source'] = 'system'): AppEvent => ({
  schemaVersion: 'orvex.desktop-app-event.v1',
  sequence,
  eventId: `evt-${sequence}`,
  source,
  kind,
  payload: {},
  createdAt: '2026-01-01T00:00:00+00:00',
});

function services(overrides: Partial<ViewServices> = {}, journal: AppEvent[] = []) {
  let deliver: (payload: unknown) => void = () => undefined;
  const unlisten = vi.fn(async () => undefined);
  const value: ViewServices = {
    instance: async () => instance,
    diagnostics: async () => diagnostics,
    legacyCandidates: async () => [],
    eventsAfter: vi.fn(async (after: number, limit: number) =>
      journal.filter((e) => (e.sequence as number) > after).slice(0, limit),
    ),
    onRuntimeEvent: async (handler) => {
      deliver = handler;
      return unlisten;
    },
    ...overrides,
  };
  return { value, unlisten, deliver: (payload: unknown) => deliver(payload) };
}

describe('the first view', () => {
  it('shows the instance and its core diagnostics', async () => {
    render(<App services={services().value} />);
    expect(await screen.findByText('Orvex Desktop · dev-2')).toBeTruthy();
    expect((await screen.findByTestId('diagnostics-schemaVersion')).textContent).toBe('19');
    expect(screen.getByTestId('diagnostics-integrityOk').textContent).toBe('yes');
    expect(screen.getByTestId('instance-detail').textContent).toContain('instance dev-2');
    await waitFor(() => expect(document.title).toBe('Orvex Desktop · dev-2'));
  });

  it('lists runtime events as they arrive, newest first', async () => {
    const fake = services();
    render(<App services={fake.value} />);
    expect(await screen.findByTestId('events-empty')).toBeTruthy();
    act(() => {
      fake.deliver({ origin: 'desktop', payload: stored(1, 'runtime.ready') });
      fake.deliver(stored(2, 'session.created'));
      fake.deliver('not an event');
    });
    const items = (await screen.findByTestId('events')).querySelectorAll('li');
    expect(Array.from(items, (item) => item.getAttribute('data-kind'))).toEqual(['session.created', 'runtime.ready']);
  });

  it('catches up with the journal once it listens, showing each event once', async () => {
    // "runtime.ready" was journaled before the page listened; sequence 4 is journaled and also
    // arrives live.
    const journal = [stored(1, 'session.created'), stored(2, 'runtime.ready'), stored(3, 'turn/completed', 'codex')];
    const fake = services({ diagnostics: async () => ({ ...diagnostics, journalHead: 3 }) }, journal);
    render(<App services={fake.value} />);
    act(() => {
      journal.push(stored(4, 'visual.show'));
      fake.deliver({ origin: 'desktop', payload: stored(4, 'visual.show') });
    });
    await waitFor(() => expect(screen.getByTestId('events').querySelectorAll('li').length).toBe(4));
    const items = Array.from(screen.getByTestId('events').querySelectorAll('li'));
    expect(items.map((item) => item.getAttribute('data-kind'))).toEqual([
      'visual.show',
      'turn/completed',
      'runtime.ready',
      'session.created',
    ]);
    expect(items[1].querySelector('.origin')?.textContent).toBe('provider');
    // The read starts below the head that the diagnostics reported.
    expect(fake.value.eventsAfter).toHaveBeenCalledWith(0, 500);
  });

  it('still reads the journal when the diagnostics fail, and shows a failed read', async () => {
    const fake = services({ diagnostics: () => Promise.reject('disk gone') }, [stored(1, 'runtime.ready')]);
    render(<App services={fake.value} />);
    expect((await screen.findByTestId('events')).textContent).toContain('runtime.ready');

    cleanup();
    render(<App services={services({ eventsAfter: () => Promise.reject({ code: 'internal', message: 'no journal', detail: '' }) }).value} />);
    const texts = await screen.findAllByTestId('failure-text');
    expect(texts.map((t) => t.textContent)).toContain('no journal');
  });

  it('shows a rejection, and says so when the application lacks the command', async () => {
    render(
      <App
        services={
          services({
            diagnostics: () => Promise.reject('Command core_diagnostics not found'),
            instance: () => Promise.reject({ code: 'internal', message: 'boom', detail: '' }),
          }).value
        }
      />,
    );
    const texts = await screen.findAllByTestId('failure-text');
    expect(texts.map((t) => t.textContent).sort()).toEqual(['Command core_diagnostics not found', 'boom']);
    expect(screen.getByText(/restart Orvex/)).toBeTruthy();
    expect(screen.getByTestId('instance-name').textContent).toBe('Orvex');
  });

  it('stops listening when it goes away', async () => {
    const fake = services();
    const { unmount } = render(<App services={fake.value} />);
    await screen.findByTestId('events-empty');
    await waitFor(() => expect(fake.value.eventsAfter).toHaveBeenCalled());
    expect(screen.queryByRole('alert')).toBeNull();
    unmount();
    expect(fake.unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('the generated bindings\' results', () => {
  it('give the data of an ok result and reject with the error of a failed one', async () => {
    await expect(unwrap(Promise.resolve({ status: 'ok' as const, data: 19 }))).resolves.toBe(19);
    const error = { code: 'database_locked', message: 'locked', detail: '' };
    await expect(unwrap(Promise.resolve({ status: 'error' as const, error }))).rejects.toBe(error);
  });
});
