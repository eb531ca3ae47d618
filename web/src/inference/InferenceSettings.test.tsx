import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';

import { DraftsContext, PageDrafts } from '../page/drafts';
import { FakeIpc } from '../test/fakeIpc';
import { InferenceSettings } from './InferenceSettings';

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

it('keeps fields typed and not yet applied across another view, and lets each go once the daemon applied or refused it', async () => {
  const settings: Record<string, unknown> = { ctx_size: 4096, model: 'xs' };
  const ipc = new FakeIpc((command, args) => {
    if (command === 'devure_settings_update') {
      const { patch } = args as { patch: Record<string, unknown> };
      if ('model' in patch) throw 'model not installed';
      Object.assign(settings, patch);
    }
    if (command === 'devure_settings_snapshot' || command === 'devure_settings_update') return { supported: true, status: 200, body: { settings: { ...settings } } };
    return command === 'plugin:event|listen' ? 1 : null;
  }).install();
  const page = new PageDrafts();
  const show = () => render(<DraftsContext.Provider value={page}><InferenceSettings /></DraftsContext.Provider>);
  const field = (key: string) => screen.getByText(key).parentElement!.querySelector('input')!;
  const values = () => ['ctx_size', 'model'].map((key) => field(key).value);

  const { unmount } = show();
  await screen.findByText('ctx_size');
  fireEvent.change(field('ctx_size'), { target: { value: '8192' } });
  // Typed back to what the daemon holds: nothing to lose there.
  fireEvent.change(field('model'), { target: { value: 'xs2' } });
  fireEvent.change(field('model'), { target: { value: 'xs' } });
  expect(page.unsaved()).toEqual(['Local inference server settings not yet applied']);
  fireEvent.change(field('model'), { target: { value: 'xl' } });

  // Another settings tab or view, and back: the snapshot read again leaves the typed fields.
  unmount();
  show();
  await waitFor(() => expect(values()).toEqual(['8192', 'xl']));
  expect(ipc.calls.filter((c) => c.command === 'devure_settings_snapshot')).toHaveLength(2);

  // One applied, one refused: the refused field shows what the daemon holds again.
  fireEvent.keyDown(field('ctx_size'), { key: 'Enter' });
  fireEvent.keyDown(field('model'), { key: 'Enter' });
  await waitFor(() => expect(page.unsaved()).toEqual([]));
  await waitFor(() => expect(values()).toEqual(['8192', 'xs']));
  expect(ipc.calls.filter((c) => c.command === 'devure_settings_update').map((c) => c.args)).toEqual([{ patch: { ctx_size: 8192 } }, { patch: { model: 'xl' } }]);
});
