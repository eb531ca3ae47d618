import { describe, expect, it } from 'vitest';

import { clamp, defaultPreferences, loadPreferences, normalizePreferences, PREFERENCES_KEY, savePreferences } from './preferences';

const size = { width: 1400, height: 900 };

function store(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

describe('preferences', () => {
  it('clamps numbers, an upper bound below the lower one being the lower bound', () => {
    expect(clamp(5, 10, 20, 12)).toBe(10);
    expect(clamp(25, 10, 20, 12)).toBe(20);
    expect(clamp('13', 10, 20, 12)).toBe(12);
    expect(clamp(NaN, 10, 20, 12)).toBe(12);
    expect(clamp(500, 180, 100, 260)).toBe(180);
  });

  it.each([
    ['chat font below range', { appearance: { chatFontSize: 8 } }, (p: any) => p.appearance.chatFontSize, 12],
    ['code font above range', { appearance: { codeFontSize: 40 } }, (p: any) => p.appearance.codeFontSize, 20],
    ['unknown theme', { appearance: { theme: 'sepia' } }, (p: any) => p.appearance.theme, 'system'],
    ['unknown enter action', { submission: { activeEnterAction: 'send' } }, (p: any) => p.submission.activeEnterAction, 'enqueue'],
    ['sidebar wider than the window allows', { layout: { last: { sidebarWidth: 600 } } }, (p: any) => p.layout.last.sidebarWidth, 420],
    ['output pane wider than its maximum', { layout: { last: { outputPaneWidth: 900 } } }, (p: any) => p.layout.last.outputPaneWidth, 720],
    ['bottom panel taller than the window allows', { layout: { last: { bottomPanelHeight: 1000 } } }, (p: any) => p.layout.last.bottomPanelHeight, 480],
    ['pin order out of range', { conversations: { c: { pinOrder: 5e6 } } }, (p: any) => p.conversations.c.pinOrder, 1000000],
  ])('repairs %s', (_name, stored, read, expected) => {
    expect(read(normalizePreferences({ schemaVersion: 5, ...stored }, size))).toBe(expected);
  });

  it('keeps the image paths of a queued prompt', () => {
    const p = normalizePreferences({ promptQueue: [{ id: 'q', conversationId: 'c', text: 't', images: ['/w/a.png', 3] }, { conversationId: 'c', text: 'u' }] }, size);
    expect(p.promptQueue).toEqual([
      { id: 'q', conversationId: 'c', text: 't', images: ['/w/a.png'] },
      { id: 'queued-1', conversationId: 'c', text: 'u' },
    ]);
  });

  it('bounds window-dependent widths by the window', () => {
    const small = normalizePreferences({ layout: { last: { sidebarWidth: 400, bottomPanelHeight: 400 } } }, { width: 700, height: 500 });
    expect(small.layout.last.sidebarWidth).toBe(220); // 700 - 480
    expect(small.layout.last.bottomPanelHeight).toBe(220); // 500 - 280
    const tiny = normalizePreferences({ layout: { last: { sidebarWidth: 400 } } }, { width: 500, height: 500 });
    expect(tiny.layout.last.sidebarWidth).toBe(180);
  });

  it.each([
    ['a limit at the floor falls back', 5, { devureXs: 16000 }, { devureXs: 150000 }],
    ['a text limit falls back', 5, { luna: '300000' }, { luna: 250000 }],
    ['a limit above its maximum is cut', 5, { devureXs: 500000, devureS: 2e6 }, { devureXs: 235929, devureS: 945000 }],
    ['an old default of 840000 is replaced before version 2', 1, { devureS: 840000, luna: 840000 }, { devureS: 250000, luna: 250000 }],
    ['840000 is kept from version 2', 2, { devureS: 840000 }, { devureS: 840000 }],
    ['a stored 16000 is replaced before version 4', 3, { luna: 16000 }, { luna: 250000 }],
  ])('compaction limits: %s', (_name, version, limits, expected) => {
    const p = normalizePreferences({ schemaVersion: version, agentContext: { autoCompactTokenLimits: limits } }, size);
    expect(p.agentContext.autoCompactTokenLimits).toMatchObject(expected);
  });

  it('fills missing compaction limits from the older single limit, unless it was 196000', () => {
    const filled = normalizePreferences({ schemaVersion: 3, agentContext: { autoCompactTokenLimit: 300000, autoCompactTokenLimits: { luna: 400000 } } }, size);
    expect(filled.agentContext.autoCompactTokenLimits).toEqual({ devureXs: 235929, devureS: 300000, luna: 400000 });
    const ignored = normalizePreferences({ schemaVersion: 3, agentContext: { autoCompactTokenLimit: 196000 } }, size);
    expect(ignored.agentContext.autoCompactTokenLimits).toEqual(defaultPreferences().agentContext.autoCompactTokenLimits);
  });

  it('reads older single keys only when no document is stored, and survives a broken one', () => {
    const legacy = store({ 'orvex.approvalMode': 'auto', 'orvex.unreadCompletedChats': '["a","b"]', 'orvex.visuals.list-width': '2000' });
    const loaded = loadPreferences(legacy, size);
    expect(loaded.approvalMode).toBe('auto');
    expect(loaded.unreadCompletedChats).toEqual(['a', 'b']);
    expect(loaded.layout.last.visualsListWidth).toBe(960);

    savePreferences(legacy, { ...loaded, approvalMode: 'ask' });
    expect(loadPreferences(legacy, size).approvalMode).toBe('ask');

    expect(loadPreferences(store({ [PREFERENCES_KEY]: '{not json', 'orvex.approvalMode': 'auto' }), size).approvalMode).toBe('auto');
  });
});
