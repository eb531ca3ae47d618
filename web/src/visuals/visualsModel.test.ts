import { describe, expect, it } from 'vitest';
import type { AppEvent } from '../generated/commands';
import { isRenderedVisual, NEW_DIAGRAM_SOURCE, newVisualChoice, notePoint, renditionDataUrl, renditionTheme, visualEventAction } from './visualsModel';

function event(kind: string, payload: unknown): AppEvent {
  return { kind, payload, source: 'visual' } as AppEvent;
}

describe('visuals view events', () => {
  it.each([
    ['visual.created', { visualId: 'v2' }, 'v1', { kind: 'reload' }],
    ['visual.updated', { visualId: 'v1' }, 'v1', { kind: 'reread', visualId: 'v1' }],
    ['visual.updated', { visualId: 'v2' }, 'v1', { kind: 'reload' }],
    ['visual.updated', { visual_id: 'v1' }, 'v1', { kind: 'reread', visualId: 'v1' }],
    ['visual.show', { visualId: 'v2' }, 'v1', { kind: 'open', visualId: 'v2' }],
    ['visual.show', { visual: { id: 'v3' } }, null, { kind: 'open', visualId: 'v3' }],
    ['visual.sealed', null, null, { kind: 'reload' }],
    ['report.created', { visualId: 'v1' }, 'v1', { kind: 'none' }],
    ['visualize', {}, null, { kind: 'none' }],
  ])('%s %j with %s open', (kind, payload, open, expected) => {
    expect(visualEventAction(event(kind, payload), open)).toEqual(expected);
  });
});

describe('rendered pictures', () => {
  it('draws the diagram and scene templates only, whatever the renderer kind says', () => {
    const cases: Array<[string, boolean]> = [
      ['diagram.mermaid.v1', true],
      ['diagram.systems.v1', true],
      ['diagram.systems.dynamic.v1', true],
      ['diagram.other.v1', false],
      ['trace.rollout_inspector.v1', false],
    ];
    for (const [templateId, drawn] of cases) expect([templateId, isRenderedVisual({ templateId })]).toEqual([templateId, drawn]);
  });

  const b64 = (text: string) => btoa(text);

  it('picks the dark theme only for a technical-dark scene', () => {
    const asset = (text: string) => ({ visualId: 'v', revision: 1, format: 'json', mediaType: 'application/json', digest: '', base64: b64(text) });
    expect(renditionTheme(asset('{"theme":"technical-dark"}'))).toBe('dark');
    expect(renditionTheme(asset('{"theme":"technical-light"}'))).toBe('light');
    expect(renditionTheme(asset('graph TD; A-->B'))).toBe('light');
    expect(renditionTheme(null)).toBe('light');
  });

  it('makes a data URL that cannot break out of its attribute', () => {
    expect(renditionDataUrl({ mediaType: 'image/svg+xml', base64: b64('<svg/>') })).toBe(`data:image/svg+xml;base64,${b64('<svg/>')}`);
    expect(renditionDataUrl({ mediaType: 'text/html"><script>', base64: 'PHN2Zy8+"onload=x' })).toBe(
      'data:application/octet-stream;base64,PHN2Zy8+onload=x',
    );
  });
});

describe('note positions', () => {
  it('takes a click as its share of the picture, kept inside it', () => {
    expect(notePoint(50, 30, 200, 120)).toEqual({ x: 0.25, y: 0.25 });
    expect(notePoint(-4, 130, 200, 120)).toEqual({ x: 0, y: 1 });
  });
});

describe('"New visual"', () => {
  it.each([
    ['the first template as listed', ['trace.catalog.v1', 'diagram.mermaid.v1'], { templateId: 'trace.catalog.v1', content: null }],
    ['a Mermaid diagram with a source to draw', ['diagram.mermaid.v1', 'trace.catalog.v1'], { templateId: 'diagram.mermaid.v1', content: NEW_DIAGRAM_SOURCE }],
    ['past the systems scenes', ['diagram.systems.dynamic.v1', 'diagram.systems.v1', 'optimizer.run.v1'], { templateId: 'optimizer.run.v1', content: null }],
    ['the fallback when none is listed', [], { templateId: 'reward.breakdown.v1', content: null }],
  ])('makes %s', (_, ids, expected) => {
    expect(newVisualChoice(ids)).toEqual(expected);
  });
});
