// Settings → Voice: the speech models for dictation. Download, select and remove each re-list.
import { useCallback, useEffect, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { WhisperModelHit } from '../generated/commands';
import { progressText, useDownloadProgress } from '../inference/OnDeviceModels';
import { ErrorLine, useGuard } from '../view/common';

function megabytes(bytes: number): string {
  return `${Math.round(bytes / 1_000_000)} MB`;
}

export function VoiceSettings() {
  const [models, setModels] = useState<WhisperModelHit[]>([]);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, guard] = useGuard();
  const progress = useDownloadProgress('whisper:download');

  const relist = useCallback(async () => {
    const listed = await guard(bridge.whisper.listModels());
    if (listed) setModels(listed);
  }, [guard]);

  useEffect(() => {
    void relist();
  }, [relist]);

  const run = async (id: string, work: () => Promise<unknown>) => {
    setBusy(id);
    await guard(work());
    setBusy(null);
    await relist();
  };

  return (
    <section className="card" data-testid="voice-card">
      <h3>Dictation models</h3>
      <ErrorLine error={error} />
      <ul className="model-list">
        {models.map((m) => (
          <li key={m.id} data-testid="voice-model">
            <strong>{m.title}</strong>
            {m.recommended ? ' · recommended' : ''}
            {m.selected ? ' · selected' : ''} · {m.installedBytes !== null ? `installed, ${megabytes(m.installedBytes)}` : `${megabytes(m.downloadBytes)} download`}
            <p className="muted">{m.description}</p>
            {m.installedBytes === null ? (
              <>
                <button disabled={busy !== null} onClick={() => void run(m.id, () => bridge.whisper.downloadModel(m.id))}>
                  {busy === m.id ? 'Downloading…' : 'Download'}
                </button>
                {busy === m.id && progress[m.id] && <span className="muted"> {progressText(progress[m.id])}</span>}
              </>
            ) : (
              <>
                {!m.selected && (
                  <button disabled={busy !== null} onClick={() => void run(m.id, () => bridge.whisper.setSelected(m.id))}>
                    Use for dictation
                  </button>
                )}
                <button disabled={busy !== null} onClick={() => void run(m.id, () => bridge.whisper.clearModel(m.id))}>
                  Remove
                </button>
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
