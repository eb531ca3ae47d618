// The page's bridge groups: one object per area of the application, each method calling one
// command with its argument object. They are installed once on the page's global object as
// "orvex" + the group name with a capital initial (orvexCore, orvexCodex, ...).
//
// A method whose command the application registers calls the command's generated binding
// (../generated/commands), so its arguments are type-checked against the command description; a
// method whose command is still to come calls it by name. groupsDescribed.test.ts checks every
// method's command and keys against the description and the agreed command table.
//
// Arguments the caller leaves out are sent as null where a null default is shown, left out of
// the object where no default is shown, and sent with their default value otherwise.
import * as commands from '../generated/commands';
import { chosenPaths, open } from './dialog';
import { invoke } from './ipc';

type Args = Record<string, unknown>;

/** The object without its undefined members. */
export function defined(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function call<T = unknown>(command: string, args?: Args): Promise<T> {
  return invoke<T>(command, args === undefined ? undefined : defined(args));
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
  defaultWorkspace: () => call('codex_default_workspace'),
  list: () => call('codex_sessions_list'),
  start: (request: unknown) => call('codex_session_start', { request }),
  startTurn: (sessionId: string, prompt: string, effort?: string, clientMessageId?: string) =>
    call('codex_turn_start', { request: defined({ sessionId, prompt, effort, clientMessageId }) }),
  sendTurn: (start: unknown, prompt: string, effort?: string, compactBeforeModelSwitch = false, clientMessageId?: string) =>
    call('codex_turn_send', {
      request: defined({ start, prompt, effort, compactBeforeModelSwitch, clientMessageId }),
    }),
  interrupt: (sessionId: string) => call('codex_turn_interrupt', { request: { sessionId } }),
  compact: (request: unknown) => call('codex_thread_compact', { request }),
  readThread: (sessionId: string, threadId: string, includeTurns = true) =>
    call('codex_thread_read', { request: { sessionId, threadId, includeTurns } }),
  listThreadItems: (sessionId: string, threadId: string, cursor?: string | null, limit?: number) =>
    call('codex_thread_items_list', { request: defined({ sessionId, threadId, cursor, limit }) }),
  steerTurn: (sessionId: string, text: string) => call('codex_turn_steer', { request: { sessionId, text } }),
  resolveApproval: (sessionId: string, approvalId: string, decision: string) =>
    settled(commands.codexApprovalResolve({ sessionId, approvalId, decision })),
  close: (sessionId: string) => call('codex_session_close', { request: { sessionId } }),
};

const codexOauth = {
  begin: () => call('codex_oauth_begin'),
  completeManual: (redirectUrl: string) => call('codex_oauth_complete_manual', { redirectUrl }),
  status: () => call('codex_oauth_status'),
  ensureReady: () => call('codex_oauth_ensure_ready'),
  disconnect: () => call('codex_oauth_disconnect'),
  cancel: () => call('codex_oauth_cancel'),
};

const account = {
  beginSignIn: () => call('account_begin_sign_in'),
  pollSignIn: () => call('account_poll_sign_in'),
  cancelSignIn: () => call('account_cancel_sign_in'),
  signOut: () => call('account_sign_out'),
  getSummary: () => call('account_get_summary'),
  refresh: () => call('account_refresh'),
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
  status: () => call('update_status'),
  openDownload: () => call('update_open_download'),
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
  updateWorkspaceAgents: (workspace: string, content: string) =>
    settled(commands.contextWorkspaceAgentsUpdate(workspace, content)),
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
  manage: (operation: string, pluginId: string, version: string | null = null) =>
    settled(commands.pluginsManage(operation, pluginId, version, null)),
};

const reports = {
  list: (query: unknown = null) => call('reports_list', { query }),
  get: (reportId: string) => call('reports_get', { reportId }),
  getRevision: (reportId: string, revision: number | null = null) => call('reports_revision_get', { reportId, revision }),
  create: (request: unknown) => call('reports_create', { request }),
  update: (reportId: string, request: unknown) => call('reports_update', { reportId, request }),
  archive: (reportId: string) => call('reports_archive', { reportId }),
  restore: (reportId: string) => call('reports_restore', { reportId }),
  listVisibilityRequests: (reportId: string | null = null) => call('reports_visibility_requests', { reportId }),
  requestVisibility: (reportId: string, request: unknown) => call('reports_visibility_request', { reportId, request }),
  decideVisibility: (requestId: string, approved: boolean) => call('reports_visibility_decide', { requestId, approved }),
  seal: (reportId: string, revision: number) => call('reports_seal', { reportId, revision }),
  listSeals: (reportId: string | null = null) => call('reports_seals_list', { reportId }),
  getSeal: (receiptDigest: string) => call('reports_seal_get', { receiptDigest }),
  compareSeals: (leftDigest: string, rightDigest: string) => call('reports_seals_compare', { leftDigest, rightDigest }),
  uploadStatus: (receiptDigest: string) => call('reports_upload_status', { receiptDigest }),
  shareSeal: (receiptDigest: string) => call('reports_share', { receiptDigest }),
  promote: (publicationId: string, slug: string) => call('reports_promote', { publicationId, slug }),
  openShared: (committedUrl: string) => call('reports_open_shared', { committedUrl }),
  listComments: (reportId: string, revision: number | null = null) => call('reports_comments_list', { reportId, revision }),
  createComment: (reportId: string, revision: number, request: unknown) =>
    call('reports_comment_create', { reportId, revision, request }),
  listExperiments: (reportId: string) => call('reports_experiments_list', { reportId }),
  upsertExperiment: (reportId: string, request: unknown) => call('reports_experiment_upsert', { reportId, request }),
  listLog: (reportId: string) => call('reports_log_list', { reportId }),
  appendLog: (reportId: string, request: unknown) => call('reports_log_append', { reportId, request }),
};

const optimizers = {
  listAlgorithms: () => call('optimizers_algorithms_list'),
  listRecipes: () => call('optimizers_recipes_list'),
  startRecipe: (request: unknown) => call('optimizers_recipe_start', { request }),
  stageEvalCandidates: (request: unknown) => call('optimizers_stage_eval_candidates', { request }),
  list: (query: unknown = null) => call('optimizers_list', { query }),
  get: (optimizerRunId: string) => call('optimizers_get', { optimizerRunId }),
  create: (request: unknown) => call('optimizers_create', { request }),
  refresh: (optimizerRunId: string) => call('optimizers_refresh', { optimizerRunId }),
  cancel: (optimizerRunId: string) => call('optimizers_cancel', { optimizerRunId }),
  pause: (optimizerRunId: string) => call('optimizers_pause', { optimizerRunId }),
  resume: (optimizerRunId: string) => call('optimizers_resume', { optimizerRunId }),
  openVisual: (optimizerRunId: string) => call('optimizers_open_visual', { optimizerRunId }),
  importLocal: (request: unknown) => call('optimizers_import_local', { request }),
  reconcileCloud: (request: unknown) => call('optimizers_reconcile_cloud', { request }),
  eventsAfter: (optimizerRunId: string, afterSeq = 0, limit: number | null = null) =>
    call('optimizers_events_after', { optimizerRunId, afterSeq, limit }),
  getState: (optimizerRunId: string, sliceId: string, atSeq: number | null = null) =>
    call('optimizers_get_state', { optimizerRunId, sliceId, atSeq }),
  getStateBatch: (optimizerRunId: string, slices: string[] | null = null, atSeq: number | null = null) =>
    call('optimizers_get_state_batch', { optimizerRunId, slices, atSeq }),
  listCloud: (algorithm: string | null = null, status: string | null = null, limit: number | null = null) =>
    call('optimizers_list_cloud', { algorithm, status, limit }),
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
