import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { App } from './App';
import type { CoreDiagnostics, InstanceDiagnostics, ViewServices } from './services';

afterEach(cleanup);

const instance: InstanceDiagnostics = {
  mode: 'development',
  name: 'dev-2',
  displayName: 'Orvex Desktop · dev-2',
  appVersion: '0.4.0',
  dataRoot: '/tmp/x',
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

function services(overrides: Partial<ViewServices> = {}) {
  let deliver: (payload: unknown) => void = () => undefined;
  const unlisten = vi.fn(async () => undefined);
  const value: ViewServices = {
    instance: async () => instance,
    diagnostics: async () => diagnostics,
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
    const base = { schemaVersion: 1, source: 'system', payload: {}, createdAt: '2026-01-01T00:00:00+00:00' };
    act(() => {
      fake.deliver({ origin: 'desktop', payload: { ...base, sequence: 1, kind: 'runtime.ready' } });
      fake.deliver({ ...base, sequence: 2, kind: 'session.created' });
      fake.deliver('not an event');
    });
    const items = (await screen.findByTestId('events')).querySelectorAll('li');
    expect(Array.from(items, (item) => item.getAttribute('data-kind'))).toEqual(['session.created', 'runtime.ready']);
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
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    unmount();
    expect(fake.unlisten).toHaveBeenCalledTimes(1);
  });
});
