// The installation's health as the landing shows it, built from the start-up answers: the
// database (`core_diagnostics`) with the legacy import (`migration_scan`), the backend connection
// (`orvex_config_get`), the data store (`data_counts`), the local model (`devure_get_status`) and
// the device usage (`usage_summary` for the last 7 days and for all time), and, while the disk of
// the data root has too little room, the words the diagnostics name it with. A missing answer
// leaves its part empty.
import type { CoreDiagnostics, DataCounts, DevureStatus, BackendSettings, LegacyCandidate, UsageSummary } from '../generated/commands';

export interface UsageFigures {
  requests: number;
  tokens: number;
  /** What the providers billed, when any request reported it. */
  billedUsd: number | null;
  /** The estimate from the price table, when any request had one. */
  estimatedUsd: number | null;
}

export interface DeviceUsage {
  week: UsageFigures | null;
  allTime: UsageFigures | null;
}

export interface StartupAnswers {
  diagnostics: CoreDiagnostics | null;
  /** The legacy databases found where the older local runtime kept them. */
  legacy: LegacyCandidate[] | null;
  config: BackendSettings | null;
  counts: DataCounts | null;
  devure: DevureStatus | null;
  usageWeek: UsageSummary | null;
  usageAll: UsageSummary | null;
}

export interface HealthSnapshot {
  database: { schemaVersion: number; integrityOk: boolean; migration: string; journalHead: number; sessions: number; runs: number; visuals: number } | null;
  backend: { url: string; apiKeyConfigured: boolean; openrouterKeyConfigured: boolean } | null;
  data: { containers: number; traces: number; usageRecords: number } | null;
  localModel: { phase: string; baseUrl: string | null; detail: string | null } | null;
  usage: DeviceUsage;
  /** While the disk holding the data root has too little room: the words naming it and what takes its room. */
  fullDisk: string | null;
}

export const NO_ANSWERS: StartupAnswers = { diagnostics: null, legacy: null, config: null, counts: null, devure: null, usageWeek: null, usageAll: null };

/**
 * The legacy import in words. The database records only an import that ran, so a data root with
 * nothing to import is told apart by the legacy databases found: none waiting is nothing to
 * migrate; one waiting is data not migrated yet; no answer yet is not known.
 */
export function migrationWords(complete: boolean, legacy: LegacyCandidate[] | null | undefined): string {
  if (complete) return 'complete';
  if (!legacy) return 'not checked';
  const waiting = legacy.filter((c) => c.detection.exists && c.detection.isLegacyRuntime && !c.alreadyMigrated);
  if (waiting.length === 0) return 'nothing to migrate';
  return `${waiting.length === 1 ? 'a legacy database waits' : `${waiting.length} legacy databases wait`} to be migrated`;
}

function figures(summary: UsageSummary | null): UsageFigures | null {
  const t = summary?.totals;
  if (!t) return null;
  return { requests: Number(t.requests), tokens: Number(t.totalTokens), billedUsd: t.billedCostUsd ?? null, estimatedUsd: t.estimatedCostUsd ?? null };
}

export function deviceUsage(week: UsageSummary | null, allTime: UsageSummary | null): DeviceUsage {
  return { week: figures(week), allTime: figures(allTime) };
}

export function healthSnapshot(a: StartupAnswers): HealthSnapshot {
  const d = a.diagnostics;
  return {
    database: d
      ? {
          schemaVersion: Number(d.schemaVersion),
          integrityOk: d.integrityOk,
          migration: migrationWords(d.migrationComplete, a.legacy),
          journalHead: Number(d.journalHead),
          sessions: Number(d.sessionCount),
          runs: Number(d.runCount),
          visuals: Number(d.visualCount),
        }
      : null,
    backend: a.config ? { url: a.config.backendUrl, apiKeyConfigured: a.config.apiKeyConfigured, openrouterKeyConfigured: a.config.openrouterApiKeyConfigured } : null,
    data: a.counts ? { containers: Number(a.counts.containers), traces: Number(a.counts.traces), usageRecords: Number(a.counts.usage) } : null,
    localModel: a.devure ? { phase: a.devure.phase, baseUrl: a.devure.baseUrl ?? null, detail: a.devure.detail ?? null } : null,
    usage: deviceUsage(a.usageWeek, a.usageAll),
    fullDisk: d?.fullDisk ?? null,
  };
}

/** The notice of a full disk, as a sentence the user can act on. */
export function fullDiskNotice(words: string): string {
  const sentence = words.charAt(0).toUpperCase() + words.slice(1);
  return `${sentence}. What the application records cannot be stored until there is room: move or delete what takes it.`;
}

export function money(usd: number | null): string {
  return usd === null ? '—' : `$${usd.toFixed(usd !== 0 && Math.abs(usd) < 0.01 ? 4 : 2)}`;
}

/** One line of usage: "1,234 tokens · 3 requests · billed $0.12 · estimated $0.15". */
export function usageLine(f: UsageFigures | null): string {
  if (!f) return 'not available';
  return `${f.tokens.toLocaleString('en-US')} tokens · ${f.requests.toLocaleString('en-US')} requests · billed ${money(f.billedUsd)} · estimated ${money(f.estimatedUsd)}`;
}

const yesNo = (v: boolean) => (v ? 'yes' : 'no');

/** The snapshot as labelled rows; a part without its answer is left out. */
export function healthRows(s: HealthSnapshot): Array<[string, string]> {
  const rows: Array<[string, string]> = [];
  if (s.database) {
    const db = s.database;
    rows.push(['Database', `schema ${db.schemaVersion} · integrity ${db.integrityOk ? 'ok' : 'failed'} · legacy migration ${db.migration}`]);
    rows.push(['Journal', `head ${db.journalHead} · ${db.sessions} sessions · ${db.runs} runs · ${db.visuals} visuals`]);
  }
  if (s.data) rows.push(['Data', `${s.data.containers} containers · ${s.data.traces} traces · ${s.data.usageRecords} usage records`]);
  if (s.backend) rows.push(['Backend', `${s.backend.url} · API key ${yesNo(s.backend.apiKeyConfigured)} · OpenRouter key ${yesNo(s.backend.openrouterKeyConfigured)}`]);
  if (s.localModel) rows.push(['Local model', [s.localModel.phase, s.localModel.baseUrl, s.localModel.detail].filter(Boolean).join(' · ')]);
  return rows;
}
