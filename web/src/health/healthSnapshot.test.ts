import { describe, expect, it } from 'vitest';

import { healthRows, healthSnapshot, migrationWords, NO_ANSWERS, usageLine, type StartupAnswers } from './healthSnapshot';

const totals = (over: Record<string, unknown>) => ({
  provider: 'all', modelId: 'all', requests: 3, inputTokens: 900, cachedInputTokens: null, nonCachedInputTokens: null, cacheWriteTokens: null,
  reasoningTokens: null, outputTokens: 334, totalTokens: 1234, cacheHitRate: null, billedCostUsd: null, estimatedCostUsd: null, costSource: 'none',
  decodeTpsP50: null, decodeTpsP95: null, endToEndTpsP50: null, endToEndTpsP95: null, ttftMsP50: null, ttftMsP95: null, perfSampleCount: 0, ...over,
});
const summary = (window: string, over: Record<string, unknown>) => ({ window, totals: totals(over), models: [], days: [], generatedAt: 't' });

const answers = {
  diagnostics: { databasePath: '/d', schemaVersion: 19, integrityOk: true, contentStorePath: '/c', journalHead: 42, sessionCount: 2, runCount: 5, visualCount: 1, migrationComplete: true },
  config: { configPath: '/c', envFile: '/e', profile: 'default', backendUrl: 'https://backend', apiKeyEnv: 'K', apiKeyConfigured: true, apiKeyFingerprint: null, apiKeySource: null, workerKeyConfigured: false, openrouterApiKeyConfigured: false, openrouterApiKeyFingerprint: null, openrouterApiKeySource: null },
  counts: { containers: 1, traces: 7, usage: 3 },
  devure: { phase: 'ready', baseUrl: 'http://127.0.0.1:7333', backend: null, loadedModel: null, detail: null, memoryBytes: null, idleSeconds: null, idleUnloadAfterSeconds: null, lastUsedAt: null, freeAt: null, updatedAt: 't' },
  usageWeek: summary('7d', { billedCostUsd: 0.5, estimatedCostUsd: 0.004 }),
  usageAll: summary('all', { requests: 10, totalTokens: 98765, estimatedCostUsd: 1.25 }),
} as unknown as StartupAnswers;

describe('the health snapshot', () => {
  it('is built from the start-up answers, the device usage with tokens and both costs', () => {
    const snapshot = healthSnapshot(answers);
    expect(snapshot.usage).toEqual({
      week: { requests: 3, tokens: 1234, billedUsd: 0.5, estimatedUsd: 0.004 },
      allTime: { requests: 10, tokens: 98765, billedUsd: null, estimatedUsd: 1.25 },
    });
    expect(usageLine(snapshot.usage.week)).toBe('1,234 tokens · 3 requests · billed $0.50 · estimated $0.0040');
    expect(usageLine(snapshot.usage.allTime)).toBe('98,765 tokens · 10 requests · billed — · estimated $1.25');
    expect(Object.fromEntries(healthRows(snapshot))).toEqual({
      Database: 'schema 19 · integrity ok · legacy migration complete',
      Journal: 'head 42 · 2 sessions · 5 runs · 1 visuals',
      Data: '1 containers · 7 traces · 3 usage records',
      Backend: 'https://backend · API key yes · OpenRouter key no',
      'Local model': 'ready · http://127.0.0.1:7333',
    });
  });

  it('does not call a data root incomplete when it had nothing to migrate', () => {
    const found = (exists: boolean, isLegacyRuntime: boolean, alreadyMigrated = false) => ({
      detection: { sourcePath: '/home/u/.local/share/old/runtime.sqlite3', exists, isLegacyRuntime, tables: [], warnings: [] },
      sourceFingerprint: isLegacyRuntime ? 'sha256:aa' : null,
      alreadyMigrated,
    });
    const cases: Array<[boolean, ReturnType<typeof found>[] | null, string]> = [
      [true, [], 'complete'],
      // A fresh data root: the legacy places are empty, or hold nothing of the older runtime.
      [false, [], 'nothing to migrate'],
      [false, [found(false, false), found(true, false)], 'nothing to migrate'],
      // Migrated into another data root: nothing waits here either.
      [false, [found(true, true, true)], 'nothing to migrate'],
      [false, [found(true, true), found(false, false)], 'a legacy database waits to be migrated'],
      [false, [found(true, true), found(true, true)], '2 legacy databases wait to be migrated'],
      [false, null, 'not checked'],
    ];
    for (const [complete, legacy, words] of cases) expect(migrationWords(complete, legacy)).toBe(words);
    const fresh = healthSnapshot({ ...answers, diagnostics: { ...answers.diagnostics!, migrationComplete: false }, legacy: [] });
    expect(Object.fromEntries(healthRows(fresh)).Database).toBe('schema 19 · integrity ok · legacy migration nothing to migrate');
  });

  it('leaves out what did not answer', () => {
    const snapshot = healthSnapshot({ ...NO_ANSWERS, counts: answers.counts });
    expect(healthRows(snapshot).map(([label]) => label)).toEqual(['Data']);
    expect(usageLine(snapshot.usage.week)).toBe('not available');
  });
});
