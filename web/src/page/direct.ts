// Commands the page calls directly rather than through a bridge group: the diagnostics panel and
// the page's own reports, hosted model telemetry, and the runtime table of About.
import * as commands from '../generated/commands';

async function settled<T, E>(answer: Promise<commands.Result<T, E>>): Promise<T> {
  const result = await answer;
  if (result.status === 'error') throw result.error;
  return result.data;
}

export const direct = {
  diagnosticsReport: (request: commands.DiagnosticReportRequest) => settled(commands.diagnosticsReport(request)),
  diagnosticsStatus: () => settled(commands.diagnosticsStatus()),
  diagnosticsQuery: (request: commands.JsonValue) => settled(commands.diagnosticsQuery(request)),
  diagnosticsExplain: (request: commands.JsonValue) => settled(commands.diagnosticsExplain(request)),
  diagnosticsBundle: (request: commands.JsonValue) => settled(commands.diagnosticsBundle(request)),
  diagnosticsClearIndex: () => settled(commands.diagnosticsClearIndex()),
  hostedModelPerformance: () => settled(commands.modelPerformanceGet(1440)),
  runtimeContracts: () => settled(commands.runtimeContracts()),
};
