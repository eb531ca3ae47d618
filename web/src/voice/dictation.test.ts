import { describe, expect, it } from 'vitest';
import type { WhisperModelHit } from '../generated/commands';
import { appendDictation, dictationModel, encodeWav, mixDown, readinessText, toBase64 } from './dictation';

const model = (id: string, selected: boolean, installed: boolean) =>
  ({ id, selected, installedBytes: installed ? 1 : null }) as WhisperModelHit;

describe('dictation', () => {
  it('uses the selected model only when it is installed', () => {
    expect(dictationModel([model('a', false, true), model('b', true, true)])?.id).toBe('b');
    expect(dictationModel([model('a', true, false), model('b', false, true)])).toBeNull();
  });

  it('writes 16-bit mono PCM WAV with clipped samples', () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 2, -0.5]), 16_000);
    const view = new DataView(wav.buffer);
    const ascii = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([ascii(0), ascii(8), ascii(12), ascii(36)]).toEqual(['RIFF', 'WAVE', 'fmt ', 'data']);
    expect(view.getUint32(4, true)).toBe(wav.length - 8);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true)]).toEqual([1, 1, 16_000, 16]);
    expect(view.getUint32(40, true)).toBe(10);
    expect([0, 1, 2, 3, 4].map((i) => view.getInt16(44 + i * 2, true))).toEqual([0, 32767, -32768, 32767, -16384]);
    expect(atob(toBase64(wav)).length).toBe(wav.length);
  });

  it('mixes stereo to mono', () => {
    expect([...mixDown([new Float32Array([1, 0.5]), new Float32Array([0, 0.5])])]).toEqual([0.5, 0.5]);
  });

  it.each([
    ['', ' hello ', 'hello'],
    ['Fix the ', 'tests', 'Fix the tests'],
    ['Done.', '', 'Done.'],
  ])('appends %j + %j', (message, dictated, expected) => {
    expect(appendDictation(message, dictated)).toBe(expected);
  });

  it('tells the runtime phases that keep the user waiting, and nothing once ready', () => {
    expect(['warming', 'transcribing', 'error', 'ready', 'unloaded', null].map((p) => readinessText(p) !== null)).toEqual([true, true, true, false, false, false]);
  });
});
