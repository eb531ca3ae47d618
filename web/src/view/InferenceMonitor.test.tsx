import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { FakeIpc } from '../test/fakeIpc';
import { InferenceMonitor } from './InferenceMonitor';

afterEach(() => {
  cleanup();
  delete window.__orvexIpc;
});

const telemetry = (model: string) => ({ model, resident: true, residentBytes: 1, queueDepth: 0, queueCapacity: 4, active: null, rolling: null });

describe('two inference monitors at once', () => {
  it('share the server stream: closing one leaves the other following it, and the last to close stops it', async () => {
    const ipc = new FakeIpc((command) => (command === 'plugin:event|listen' ? 1 : command === 'devure_inference_snapshot' ? telemetry('first') : null)).install();
    const streamCalls = () => ipc.calls.filter((c) => c.command.startsWith('devure_inference_stream_')).map((c) => c.command);
    const rail = render(<InferenceMonitor keep={60} />);
    const tab = render(<InferenceMonitor keep={30} />);
    await waitFor(() => expect(screen.getAllByTestId('inference-monitor')[1].textContent).toContain('first'));
    await waitFor(() => expect(streamCalls()).toEqual(['devure_inference_stream_start']));

    rail.unmount();
    await act(async () => ipc.deliver('devure:inference', telemetry('second')));
    expect(screen.getByTestId('inference-monitor').textContent).toContain('second');
    expect(streamCalls()).toEqual(['devure_inference_stream_start']);

    tab.unmount();
    expect(streamCalls()).toEqual(['devure_inference_stream_start', 'devure_inference_stream_stop']);
  });
});
