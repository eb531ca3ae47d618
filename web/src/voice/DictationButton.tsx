// The composer's microphone: checks for a usable speech model (else asks to open Voice
// settings), warms it, records until pressed again, and hands the transcript to the composer.
import { useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import { errorText } from '../bridge/errors';
import { isRegistered } from '../page/registered';
import { usePageEvent } from '../view/pageEvents';
import type { WhisperRuntimeStatus } from '../generated/commands';
import { dictationModel, encodeWav, mixDown, readinessText, toBase64 } from './dictation';

interface Recording {
  stop(): Promise<{ samples: Float32Array; sampleRate: number }>;
}

async function record(): Promise<Recording> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const context = new AudioContext();
  const source = context.createMediaStreamSource(stream);
  const processor = context.createScriptProcessor(4096, 1, 1);
  const chunks: Float32Array[] = [];
  processor.onaudioprocess = (e) => chunks.push(mixDown([...Array(e.inputBuffer.numberOfChannels).keys()].map((c) => e.inputBuffer.getChannelData(c).slice())));
  source.connect(processor);
  processor.connect(context.destination);
  return {
    async stop() {
      processor.disconnect();
      source.disconnect();
      stream.getTracks().forEach((t) => t.stop());
      await context.close();
      const samples = new Float32Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const c of chunks) {
        samples.set(c, at);
        at += c.length;
      }
      return { samples, sampleRate: context.sampleRate };
    },
  };
}

export function DictationButton({ onText, onNeedsSetup }: { onText: (text: string) => void; onNeedsSetup: () => void }) {
  const [state, setState] = useState<'idle' | 'recording' | 'transcribing'>('idle');
  const [error, setError] = useState<string | null>(null);
  const [phase, setPhase] = useState<string | null>(null);
  const recording = useRef<Recording | null>(null);
  const available = isRegistered('whisper_transcribe_base64');

  // The speech runtime says while it loads the model or transcribes, and when it is ready.
  usePageEvent<WhisperRuntimeStatus>('whisper:runtime', (status) => setPhase(typeof status?.phase === 'string' ? status.phase : null), available);
  if (!available) return null;

  const press = async () => {
    setError(null);
    try {
      if (state === 'idle') {
        if (!dictationModel(await bridge.whisper.listModels())) return onNeedsSetup();
        await bridge.whisper.warmSelected();
        recording.current = await record();
        setState('recording');
      } else if (state === 'recording' && recording.current) {
        setState('transcribing');
        const { samples, sampleRate } = await recording.current.stop();
        recording.current = null;
        const text = (await bridge.whisper.transcribeAudio(toBase64(encodeWav(samples, sampleRate)), 'audio/wav')).trim();
        if (text) onText(text);
        setState('idle');
      }
    } catch (e) {
      setError(errorText(e));
      setState('idle');
    }
  };

  return (
    <span className="dictation">
      <button type="button" onClick={() => void press()} disabled={state === 'transcribing'} aria-pressed={state === 'recording'}>
        {state === 'recording' ? 'Stop dictation' : state === 'transcribing' ? 'Transcribing…' : 'Dictate'}
      </button>
      {!error && readinessText(phase) && (
        <span className="muted small" data-testid="dictation-readiness">
          {readinessText(phase)}
        </span>
      )}
      {error && <span className="failure">{error}</span>}
    </span>
  );
}
