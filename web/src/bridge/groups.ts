// The page's bridge groups: one object per area of the application, each method calling one
// command with its argument object. They are installed once on the page's global object as
// "orvex" + the group name with a capital initial (orvexCore, orvexCodex, ...).
//
// Every method calls its command's generated binding (../generated/commands), so its arguments
// are type-checked against the command description. groupsDescribed.test.ts checks every
// method's command and keys against the description and the agreed command table.
//
// Arguments the caller leaves out are sent as null where a null default is shown, left out of
// the object where no default is shown, and sent with their default value otherwise.
import * as commands from '../generated/commands';
import { chosenPaths, open } from './dialog';
import type {
  OptimizerAlgorithmEntry,
  OptimizerEventEnvelope,
  OptimizerImportLocalRequest,
  OptimizerQuery,
  OptimizerReconcileRequest,
  OptimizerRecipeEntry,
  OptimizerRecipeRunRequest,
  OptimizerRunRecord,
  OptimizerStateSlice,
} from './optimizerRecords';

type Args = Record<string, unknown>;

/** The object without its undefined members. */
export function defined(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

/** The value of a generated binding's answer; a rejection is thrown as the command threw it. */
async function settled<T, E>(answer: Promise<commands.Result<T, E>>): Promise<T> {
  const result = await answer;
  if (result.status === 'error') throw result.error;
  return result.data;
}

/**
 * An optional argument the caller may leave out. Left out, it stays undefined and is not sent
 * (undefined members do not cross to the shell), which the command reads as null.
 */
function omittable<T>(value: T | undefined): T | null {
  return value as T | null;
}

/** The last segment of a path ("/a/b/shot.png" gives "shot.png"). */
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part.length > 0);
  return parts.length ? parts[parts.length - 1] : path;
}

export interface ChosenImage {
  path: string;
  name: string;
  previewUrl: string;
}

const IMAGE_FILTER = { name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] };

const desktop = {
  getInstanceDiagnostics: () => commands.desktopInstanceDiagnostics(),
  chooseImageFiles: async (): Promise<ChosenImage[]> => {
    const paths = chosenPaths(await open({ multiple: true, filters: [IMAGE_FILTER] }));
    return Promise.all(
      paths.map(async (path) => ({
        path,
        name: lastSegment(path),
        previewUrl: await settled(commands.desktopImagePreview(path)),
      })),
    );
  },
  chooseWorkspaceDirectory: async (): Promise<string | null> => {
    try {
      return await settled(commands.workspaceChooseDirectory());
    } catch {
      return chosenPaths(await open({ directory: true, multiple: false }))[0] ?? null;
    }
  },
};

const core = {
  diagnostics: () => settled(commands.coreDiagnostics()),
  eventsAfter: (afterSequence = 0, limit?: number) =>
    settled(commands.coreEventsAfter(afterSequence, omittable(limit))),
  sessionEventsAfter: (sessionId: string, afterSequence = 0, limit?: number) =>
    settled(commands.coreSessionEventsAfter(sessionId, afterSequence, omittable(limit))),
  sessionEventsTail: (sessionId: string, limit?: number) =>
    settled(commands.coreSessionEventsTail(sessionId, omittable(limit))),
  sessionEventsBefore: (sessionId: string, beforeSequence: number, limit?: number) =>
    settled(commands.coreSessionEventsBefore(sessionId, beforeSequence, omittable(limit))),
};

const vantel = {
  listSessions: () => settled(commands.vantelSessionsList()),
  createSession: (request: commands.VantelSessionCreateRequest) => settled(commands.vantelSessionCreate(request)),
  send: (request: commands.VantelSessionSendRequest) => settled(commands.vantelSessionSend(request)),
  control: (request: commands.VantelSessionControlRequest) => settled(commands.vantelSessionControl(request)),
  eventsAfter: (sessionId: string, afterSequence = 0, limit?: number) =>
    settled(commands.vantelSessionEventsAfter(sessionId, afterSequence, omittable(limit))),
};

const codex = {
  defaultWorkspace: () => settled(commands.codexDefaultWorkspace()),
  list: () => settled(commands.codexSessionsList()),
  start: (request: commands.CodexSessionStartRequest) => settled(commands.codexSessionStart(request)),
  startTurn: (sessionId: string, prompt: string, effort?: string, clientMessageId?: string) =>
    settled(commands.codexTurnStart(defined({ sessionId, prompt, effort, clientMessageId }) as commands.CodexTurnStartRequest)),
  sendTurn: (start: commands.CodexSessionStartRequest, prompt: string, effort?: string, compactBeforeModelSwitch = false, clientMessageId?: string, images: string[] = []) =>
    settled(
      commands.codexTurnSend(
        defined({ start, prompt, effort, compactBeforeModelSwitch, clientMessageId, images: images.length > 0 ? images : undefined }) as commands.CodexTurnSendRequest,
      ),
    ),
  interrupt: (sessionId: string) => settled(commands.codexTurnInterrupt({ sessionId })),
  compact: (request: commands.CodexSessionStartRequest) => settled(commands.codexThreadCompact(request)),
  readThread: (sessionId: string, threadId: string, includeTurns = true) =>
    settled(commands.codexThreadRead({ sessionId, threadId, includeTurns })),
  listThreadItems: (sessionId: string, threadId: string, cursor?: string | null, limit?: number) =>
    settled(commands.codexThreadItemsList(defined({ sessionId, threadId, cursor, limit }) as commands.CodexThreadItemsRequest)),
  steerTurn: (sessionId: string, text: string) => settled(commands.codexTurnSteer({ sessionId, text })),
  resolveApproval: (sessionId: string, approvalId: string, decision: string) =>
    settled(commands.codexApprovalResolve({ sessionId, approvalId, decision })),
  close: (sessionId: string) => settled(commands.codexSessionClose({ sessionId })),
};

const codexOauth = {
  begin: () => settled(commands.codexOauthBegin()),
  completeManual: (redirectUrl: string) => settled(commands.codexOauthCompleteManual(redirectUrl)),
  status: () => settled(commands.codexOauthStatus()),
  ensureReady: () => settled(commands.codexOauthEnsureReady()),
  disconnect: () => settled(commands.codexOauthDisconnect()),
  cancel: () => settled(commands.codexOauthCancel()),
};

const account = {
  beginSignIn: () => settled(commands.accountBeginSignIn()),
  pollSignIn: () => settled(commands.accountPollSignIn()),
  cancelSignIn: () => settled(commands.accountCancelSignIn()),
  signOut: () => settled(commands.accountSignOut()),
  getSummary: () => settled(commands.accountGetSummary()),
  refresh: () => settled(commands.accountRefresh()),
  openBilling: (action: commands.BillingAction, tier?: string) =>
    settled(commands.accountOpenBilling(action, omittable(tier))),
};

const config = {
  get: () => settled(commands.orvexConfigGet()),
  update: ({ profile, backendUrl, envFile, apiKeyEnv }: commands.BackendSettingsUpdate) =>
    settled(commands.orvexConfigUpdate({ profile, backendUrl, envFile, apiKeyEnv })),
  listModelMultiAgent: () => settled(commands.modelMultiAgentList()),
  updateModelMultiAgent: (modelId: string, version: commands.MultiAgentVersion) =>
    settled(commands.modelMultiAgentUpdate({ modelId, version })),
  getWorkspaceAccess: () => settled(commands.workspaceAccessGet()),
  updateWorkspaceAccess: (request: commands.WorkspaceAccessUpdate) => settled(commands.workspaceAccessUpdate(request)),
  getDesktopPermissions: () => settled(commands.desktopPermissionsGet()),
  updateDesktopPermissions: (approvalPolicy: string, sandboxMode: string) =>
    settled(commands.desktopPermissionsUpdate({ approvalPolicy, sandboxMode })),
};

const workspaceScope = {
  get: (sessionId: string) => settled(commands.workspaceScopeGet(sessionId)),
  chooseAndAttach: (sessionId: string, proposedAccess: commands.WorkspaceAccessMode) =>
    settled(commands.workspaceScopeChooseAndAttach(sessionId, proposedAccess)),
  listRecentFolders: () => settled(commands.workspaceScopeRecentFolders()),
  attachRecent: (sessionId: string, path: string) => settled(commands.workspaceScopeAttachRecent(sessionId, path)),
  removeAttachment: (sessionId: string, path: string) =>
    settled(commands.workspaceScopeRemoveAttachment(sessionId, path)),
  listGrants: (sessionId: string) => settled(commands.workspaceScopeGrantsList(sessionId)),
  approveRequest: (requestId: string) => settled(commands.workspaceScopeApproveRequest(requestId)),
  denyRequest: (requestId: string) => settled(commands.workspaceScopeDenyRequest(requestId)),
};

const terminal = {
  create: (workspaceId: string, workspaceRoot: string) =>
    settled(commands.terminalCreate({ workspaceId, workspaceRoot })),
  list: (workspaceId: string) => commands.terminalList(workspaceId),
  snapshot: (terminalId: string, afterSequence = 0) => settled(commands.terminalSnapshot(terminalId, afterSequence)),
  write: (terminalId: string, data: string) => settled(commands.terminalWrite(terminalId, data)),
  resize: (terminalId: string, cols: number, rows: number) => settled(commands.terminalResize(terminalId, cols, rows)),
  close: (terminalId: string) => settled(commands.terminalClose(terminalId)),
};

const inventory = {
  listContainers: () => settled(commands.dataContainersList()),
  getContainer: (containerId: string) => settled(commands.dataContainersGet(containerId)),
  registerContainer: (request: commands.ContainerRegisterRequest) =>
    settled(commands.dataContainersRegister(request)),
  probeContainer: (containerId: string) => settled(commands.dataContainersProbe(containerId)),
  listTraces: () => settled(commands.dataTracesList()),
  getTrace: (traceId: string) => settled(commands.dataTracesGet(traceId)),
  ingestTraceBundle: (request: commands.TraceBundleIngestRequest) => settled(commands.dataTracesIngest(request)),
  resolveTraceProjection: (traceDigest: string, projectionKind = 'rollout-inspector') =>
    settled(commands.dataTraceProjectionResolve(traceDigest, projectionKind)),
  listUsage: (limit = 100) => settled(commands.dataUsageList(limit)),
  counts: () => settled(commands.dataCounts()),
};

const modelPerformance = {
  summaries: () => settled(commands.modelPerformanceSummary()),
  turnSamples: (sessionId: string) => settled(commands.modelPerformanceTurnSamples(sessionId)),
};

const usage = {
  summary: (window: 'today' | '7d' | '30d' | 'all') => settled(commands.usageSummary(window)),
};

const tariffs = { catalog: () => commands.tariffCatalog() };

const skills = { list: () => commands.skillsList() };

const updates = {
  status: () => commands.updateStatus(),
  openDownload: () => settled(commands.updateOpenDownload()),
};

const devure = {
  getStatus: () => settled(commands.devureGetStatus()),
  reload: () => settled(commands.devureReload()),
  freeMemory: () => settled(commands.devureModelUnload()),
  listModels: () => settled(commands.devureModelsList()),
  setModelDirectory: (path: string) => settled(commands.devureModelsSetDirectory(path)),
  clearModelDirectory: () => settled(commands.devureModelsClearDirectory()),
  downloadModel: (modelId: string) => settled(commands.devureModelDownload(modelId)),
  deleteModel: (modelId: string) => settled(commands.devureModelDelete(modelId)),
  chooseModelDirectory: async (): Promise<string | null> =>
    chosenPaths(await open({ directory: true, multiple: false, title: 'Choose a Devure model folder' }))[0] ?? null,
};

const whisper = {
  getRuntimeStatus: () => settled(commands.whisperRuntimeStatus()),
  warmSelected: () => settled(commands.whisperRuntimeWarm()),
  listModels: () => commands.whisperModelsList(),
  downloadModel: (id: string) => settled(commands.whisperModelDownload(id)),
  setSelected: (id: string) => settled(commands.whisperModelsSetSelected(id)),
  clearModel: (id: string) => settled(commands.whisperModelsClear(id)),
  transcribe: async (audioPath: string) => (await settled(commands.whisperTranscribe(audioPath))).text,
  transcribeAudio: async (audioBase64: string, mimeType: string) =>
    (await settled(commands.whisperTranscribeBase64(audioBase64, mimeType))).text,
};

const context = {
  snapshot: (workspace: string) => settled(commands.contextSnapshot(workspace)),
  /** `base`: the text the user began from; the save is refused when the file holds another now. */
  updateWorkspaceAgents: (workspace: string, content: string, base: string | null = null) =>
    settled(commands.contextWorkspaceAgentsUpdate(workspace, content, base)),
  updateSkill: (workspace: string, skillId: string, enabled: boolean, content: string | null = null) =>
    settled(commands.contextSkillUpdate(workspace, skillId, enabled, content)),
  updateMcpGroup: (workspace: string, groupId: string, enabled: boolean) =>
    settled(commands.contextMcpGroupUpdate(workspace, groupId, enabled)),
  installCookbooks: (workspace: string) => settled(commands.contextCookbooksInstall(workspace)),
  cancelCookbooks: (workspace: string) => settled(commands.contextCookbooksCancel(workspace)),
  setCookbooksEnabled: (workspace: string, enabled: boolean) =>
    settled(commands.contextCookbooksSetEnabled(workspace, enabled)),
  uninstallCookbooks: (workspace: string) => settled(commands.contextCookbooksUninstall(workspace)),
};

const visuals = {
  listTemplates: (genre: string | null = null) => settled(commands.visualsTemplatesList(genre)),
  getTemplate: (templateId: string) => settled(commands.visualsTemplatesGet(templateId)),
  list: (query: commands.VisualQuery | null = null) => settled(commands.visualsList(query)),
  get: (visualId: string) => settled(commands.visualsGet(visualId)),
  reportObservation: (observation: commands.RenderedVisualObservation) =>
    settled(commands.visualsObservationReport(observation)),
  revisions: (visualId: string) => settled(commands.visualsRevisions(visualId)),
  annotations: (visualId: string) => settled(commands.visualsAnnotationsList(visualId)),
  createAnnotation: (visualId: string, request: commands.VisualAnnotationCreate) =>
    settled(commands.visualsAnnotationCreate(visualId, request)),
  listSeals: (visualId: string | null = null) => settled(commands.visualsSealsList(visualId)),
  seal: (visualId: string, revision: number) => settled(commands.visualsSeal(visualId, revision)),
  getSeal: (receiptDigest: string) => settled(commands.visualsSealGet(receiptDigest)),
  uploadStatus: (receiptDigest: string) => settled(commands.visualsUploadStatus(receiptDigest)),
  shareSeal: (receiptDigest: string) => settled(commands.visualsShareSeal(receiptDigest)),
  openShared: (committedUrl: string) => settled(commands.visualsOpenShared(committedUrl)),
  create: (request: commands.VisualCreateRequest) => settled(commands.visualsCreate(request)),
  update: (visualId: string, request: commands.VisualUpdateRequest) =>
    settled(commands.visualsUpdate(visualId, request)),
  save: (visualId: string, tsx: string | null = null) => settled(commands.visualsSave(visualId, tsx)),
  fork: (visualId: string, title: string | null = null, sessionId: string | null = null) =>
    settled(commands.visualsFork(visualId, title, sessionId)),
  archive: (visualId: string) => settled(commands.visualsArchive(visualId)),
  show: (visualId: string, sessionId: string | null = null) => settled(commands.visualsShow(visualId, sessionId)),
  content: (visualId: string) => settled(commands.visualsContent(visualId)),
  renditions: (visualId: string) => settled(commands.visualsRenditions(visualId)),
  rendition: (visualId: string, format: string | null = null, theme: string | null = null, sizeClass: string | null = null) =>
    settled(commands.visualsRendition(visualId, format, theme, sizeClass)),
  render: (visualId: string) => settled(commands.visualsRender(visualId)),
  pollStream: (request: commands.VisualStreamPollRequest) => settled(commands.visualStreamPoll(request)),
};

const plugins = {
  status: (pluginId: string | null = null) => settled(commands.pluginsStatus(pluginId)),
  list: () => settled(commands.pluginsList()),
  setReleaseChannel: (pluginId: string, channel: string) =>
    settled(commands.pluginsSetReleaseChannel(pluginId, channel)),
  /** `sessionId` names the conversation in which the action's approval is asked. */
  manage: (operation: string, pluginId: string, version: string | null = null, sessionId: string | null = null) =>
    settled(commands.pluginsManage(operation, pluginId, version, sessionId)),
};

const reports = {
  list: (query: commands.ReportQuery | null = null) => settled(commands.reportsList(query)),
  get: (reportId: string) => settled(commands.reportsGet(reportId)),
  getRevision: (reportId: string, revision: number | null = null) =>
    settled(commands.reportsRevisionGet(reportId, revision)),
  create: (request: commands.ReportCreateRequest) => settled(commands.reportsCreate(request)),
  update: (reportId: string, request: commands.ReportUpdateRequest) =>
    settled(commands.reportsUpdate(reportId, request)),
  archive: (reportId: string) => settled(commands.reportsArchive(reportId)),
  restore: (reportId: string) => settled(commands.reportsRestore(reportId)),
  listVisibilityRequests: (reportId: string | null = null) => settled(commands.reportsVisibilityRequests(reportId)),
  requestVisibility: (reportId: string, request: commands.ReportVisibilityRequestCreate) =>
    settled(commands.reportsVisibilityRequest(reportId, request)),
  decideVisibility: (requestId: string, approved: boolean) =>
    settled(commands.reportsVisibilityDecide(requestId, approved)),
  /** `baseDigest` names the draft the view showed; one changed since is not sealed. */
  seal: (reportId: string, revision: number, baseDigest: string | null = null) =>
    settled(commands.reportsSeal(reportId, revision, baseDigest)),
  listSeals: (reportId: string | null = null) => settled(commands.reportsSealsList(reportId)),
  getSeal: (receiptDigest: string) => settled(commands.reportsSealGet(receiptDigest)),
  compareSeals: (leftDigest: string, rightDigest: string) =>
    settled(commands.reportsSealsCompare(leftDigest, rightDigest)),
  uploadStatus: (receiptDigest: string) => settled(commands.reportsUploadStatus(receiptDigest)),
  shareSeal: (receiptDigest: string) => settled(commands.reportsShare(receiptDigest)),
  promote: (publicationId: string, slug: string) => settled(commands.reportsPromote(publicationId, slug)),
  openShared: (committedUrl: string) => settled(commands.reportsOpenShared(committedUrl)),
  listComments: (reportId: string, revision: number | null = null) =>
    settled(commands.reportsCommentsList(reportId, revision)),
  createComment: (reportId: string, revision: number, request: commands.ReportCommentCreate) =>
    settled(commands.reportsCommentCreate(reportId, revision, request)),
  listExperiments: (reportId: string) => settled(commands.reportsExperimentsList(reportId)),
  upsertExperiment: (reportId: string, request: commands.ExperimentRecordUpsert) =>
    settled(commands.reportsExperimentUpsert(reportId, request)),
  listLog: (reportId: string) => settled(commands.reportsLogList(reportId)),
  appendLog: (reportId: string, request: commands.ResearchLogAppend) =>
    settled(commands.reportsLogAppend(reportId, request)),
};

const EMPTY_OPTIMIZER_QUERY: OptimizerQuery = {
  status: null,
  algorithmId: null,
  source: null,
  search: null,
  sessionRef: null,
  limit: null,
  offset: null,
};

const optimizers = {
  listAlgorithms: (): Promise<OptimizerAlgorithmEntry[]> =>
    settled(commands.optimizersAlgorithmsList()) as Promise<OptimizerAlgorithmEntry[]>,
  listRecipes: (): Promise<OptimizerRecipeEntry[]> =>
    settled(commands.optimizersRecipesList()) as Promise<OptimizerRecipeEntry[]>,
  startRecipe: (request: OptimizerRecipeRunRequest): Promise<OptimizerRunRecord> =>
    settled(commands.optimizersRecipeStart(request)),
  stageEvalCandidates: (request: commands.EvalStageCandidatesRequest) =>
    settled(commands.optimizersStageEvalCandidates(request)),
  // A query may name only the filters it sets; the others go as null.
  list: (query: Partial<OptimizerQuery> | null = null): Promise<OptimizerRunRecord[]> =>
    settled(commands.optimizersList(query === null ? null : { ...EMPTY_OPTIMIZER_QUERY, ...query })),
  get: (optimizerRunId: string): Promise<OptimizerRunRecord> => settled(commands.optimizersGet(optimizerRunId)),
  create: (request: commands.OptimizerCreateRequest): Promise<OptimizerRunRecord> =>
    settled(commands.optimizersCreate(request)),
  refresh: (optimizerRunId: string): Promise<OptimizerRunRecord> => settled(commands.optimizersRefresh(optimizerRunId)),
  cancel: (optimizerRunId: string): Promise<OptimizerRunRecord> => settled(commands.optimizersCancel(optimizerRunId)),
  pause: (optimizerRunId: string): Promise<OptimizerRunRecord> => settled(commands.optimizersPause(optimizerRunId)),
  resume: (optimizerRunId: string): Promise<OptimizerRunRecord> => settled(commands.optimizersResume(optimizerRunId)),
  openVisual: (optimizerRunId: string): Promise<OptimizerRunRecord> =>
    settled(commands.optimizersOpenVisual(optimizerRunId)),
  importLocal: (request: OptimizerImportLocalRequest): Promise<OptimizerRunRecord> =>
    settled(commands.optimizersImportLocal(request)),
  reconcileCloud: (request: OptimizerReconcileRequest): Promise<OptimizerRunRecord> =>
    settled(commands.optimizersReconcileCloud(request)),
  eventsAfter: (optimizerRunId: string, afterSeq = 0, limit: number | null = null): Promise<OptimizerEventEnvelope[]> =>
    settled(commands.optimizersEventsAfter(optimizerRunId, afterSeq, limit)),
  getState: (optimizerRunId: string, sliceId: string, atSeq: number | null = null): Promise<OptimizerStateSlice> =>
    settled(commands.optimizersGetState(optimizerRunId, sliceId, atSeq)),
  getStateBatch: (
    optimizerRunId: string,
    slices: string[] | null = null,
    atSeq: number | null = null,
  ): Promise<OptimizerStateSlice[]> => settled(commands.optimizersGetStateBatch(optimizerRunId, slices, atSeq)),
  listCloud: (algorithm: string | null = null, status: string | null = null, limit: number | null = null) =>
    settled(commands.optimizersListCloud(algorithm, status, limit)),
  recordVisualReady: (request: commands.VisualReadyRequest) => settled(commands.visualSubscriptionReady(request)),
};

export const bridgeGroups = {
  desktop,
  core,
  vantel,
  codex,
  codexOauth,
  account,
  config,
  workspaceScope,
  terminal,
  inventory,
  modelPerformance,
  usage,
  tariffs,
  skills,
  updates,
  devure,
  whisper,
  context,
  visuals,
  plugins,
  reports,
  optimizers,
};

export type BridgeGroups = typeof bridgeGroups;

/** "orvex" followed by the group name with a capital initial. */
export function globalName(group: string): string {
  return `orvex${group.charAt(0).toUpperCase()}${group.slice(1)}`;
}

/** Installs every group on `target` unless a group of that name is already there. */
export function installBridgeGroups(target: Record<string, unknown> = globalThis as Record<string, unknown>): void {
  for (const [name, group] of Object.entries(bridgeGroups)) {
    const key = globalName(name);
    if (!(key in target)) target[key] = group;
  }
}
