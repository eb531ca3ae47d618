// Dictation in the composer: the selected, installed speech model is warmed, the page records
// the microphone, and the recording goes to the speech worker as 16-bit mono WAV.
import type { WhisperModelHit } from '../generated/commands';

/** The model dictation uses: the selected one, when it is installed. */
export function dictationModel(models: WhisperModelHit[]): WhisperModelHit | null {
  return models.find((m) => m.selected && m.installedBytes !== null) ?? null;
}

/** Mixes channels down to mono. */
export function mixDown(channels: Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const length = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(length);
  for (const channel of channels) for (let i = 0; i < length; i++) out[i] += channel[i] / channels.length;
  return out;
}

/** A RIFF WAV file of 16-bit PCM mono samples (clipped to [-1, 1]). */
export function encodeWav(samples: Float32Array, sampleRate: number): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => {
    const clipped = Math.max(-1, Math.min(1, s));
    view.setInt16(44 + i * 2, clipped < 0 ? clipped * 0x8000 : clipped * 0x7fff, true);
  });
  return bytes;
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** The message with the dictated text appended, separated by one space. */
export function appendDictation(message: string, dictated: string): string {
  const text = dictated.trim();
  if (!text) return message;
  return message.trim() ? `${message.replace(/\s+$/, '')} ${text}` : text;
}

/** What the speech runtime's phase ("whisper:runtime") means for dictation, or null to say nothing. */
export function readinessText(phase: string | null): string | null {
  switch (phase) {
    case 'warming':
      return 'Loading the speech model…';
    case 'transcribing':
      return 'Transcribing…';
    case 'error':
      return 'The speech model stopped; dictation will start it again.';
    default:
      return null;
  }
}
