// Settings → Models, the on-device card: the Devure model folders found on disk, the download of
// the catalogue model with its progress ("devure:download"), deletion and the model folder.
import { useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { DevureStatus } from '../generated/commands';
import { ErrorLine, useGuard } from '../view/common';
import { usePageEvent } from '../view/pageEvents';
import { formatBytes, Loaded, useLoad } from '../view/common';

/** The models the application can download (its built-in catalogue), by id with their titles. */
export const ON_DEVICE_CATALOG: Array<{ id: string; title: string }> = [{ id: 'razavevi/Devure-XS-2.1-NVFP4-mlx', title: 'Devure XS 2.1' }];

export function modelTitle(modelId: string): string {
  return ON_DEVICE_CATALOG.find((m) => m.id === modelId)?.title ?? modelId;
}

export interface DownloadProgress {
  phase: string;
  detail: string | null;
  downloadedBytes: number | null;
  totalBytes: number | null;
}

/** Progress of a running download, from the payloads of a download event; null when none runs. */
export function useDownloadProgress(event: 'devure:download' | 'whisper:download'): Record<string, DownloadProgress> {
  const [progress, setProgress] = useState<Record<string, DownloadProgress>>({});
  usePageEvent<Record<string, unknown>>(event, (payload) => {
    const id = String(payload.modelId ?? payload.id ?? '');
    if (!id) return;
    const number = (v: unknown) => (typeof v === 'number' ? v : null);
    setProgress((all) => ({
      ...all,
      [id]: { phase: String(payload.phase ?? ''), detail: typeof payload.detail === 'string' ? payload.detail : null, downloadedBytes: number(payload.downloadedBytes), totalBytes: number(payload.totalBytes) },
    }));
  });
  return progress;
}

export function progressText(p: DownloadProgress): string {
  const amount = p.downloadedBytes !== null ? ` ${formatBytes(p.downloadedBytes)}${p.totalBytes ? ` of ${formatBytes(p.totalBytes)}` : ''}` : '';
  return `${p.phase}${amount}${p.detail ? ` · ${p.detail}` : ''}`;
}

export function OnDeviceModels() {
  const [error, guard] = useGuard();
  const [models, reloadModels] = useLoad(() => bridge.devure.listModels(), []);
  const [status, setStatus] = useState<DevureStatus | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const progress = useDownloadProgress('devure:download');

  const remove = async (modelId: string) => {
    if (!window.confirm(`Delete ${modelTitle(modelId)} and its managed weights from this Mac?`)) return;
    await guard(bridge.devure.deleteModel(modelId));
    reloadModels();
  };
  // After a download the server reloads so that it serves the new folder.
  const download = async (modelId: string) => {
    setBusy(modelId);
    const done = await guard(bridge.devure.downloadModel(modelId));
    setBusy(null);
    reloadModels();
    if (!done) return;
    await guard(bridge.devure.reload());
    setStatus((await guard(bridge.devure.getStatus())) ?? null);
  };
  const chooseFolder = async () => {
    const path = await guard(bridge.devure.chooseModelDirectory());
    if (path) await guard(bridge.devure.setModelDirectory(path));
    reloadModels();
  };
  return (
    <section className="card" data-testid="on-device-models">
      <h3>On-device models</h3>
      <ErrorLine error={error} />
      <Loaded load={models}>
        {(rows) => {
          const missing = ON_DEVICE_CATALOG.filter((m) => !rows.some((r) => r.modelId === m.id && r.runtimeReady));
          return (
            <table className="table">
              <tbody>
                {rows.map((m) => (
                  <tr key={m.path}>
                    <td title={m.path}>{modelTitle(m.modelId)}</td>
                    <td>{formatBytes(m.totalBytes)}</td>
                    <td>{m.selected ? 'selected' : ''}</td>
                    <td>{m.runtimeReady && <button onClick={() => void remove(m.modelId)}>Delete</button>}</td>
                  </tr>
                ))}
                {missing.map((m) => (
                  <tr key={m.id}>
                    <td>{m.title}</td>
                    <td className="muted">{progress[m.id] && busy === m.id ? progressText(progress[m.id]) : 'not installed'}</td>
                    <td />
                    <td>
                      <button disabled={busy !== null} onClick={() => void download(m.id)}>
                        {busy === m.id ? 'Downloading…' : 'Download'}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          );
        }}
      </Loaded>
      {status && <p className="muted">Local model: {status.phase}{status.loadedModel ? ` · ${status.loadedModel}` : ''}</p>}
      <div className="actions">
        <button onClick={() => void chooseFolder()}>Choose model folder…</button>
        <button onClick={() => void guard(bridge.devure.clearModelDirectory()).then(reloadModels)}>Use the managed folder</button>
      </div>
    </section>
  );
}
