// The page's preferences, kept as one JSON document in the web view's local storage. Reading
// repairs whatever is stored: unknown values fall back to their defaults, numbers are clamped to
// their ranges (some of which depend on the window size), and documents written by older pages
// are brought forward.

export const PREFERENCES_KEY = 'orvex.preferences.v1';
export const PREFERENCES_VERSION = 5;

export type Theme = 'system' | 'light' | 'dark';
export type EnterAction = 'steer' | 'enqueue';
export type ToolActivityMode = 'detailed' | 'grouped' | 'compact';

export interface LayoutPreferences {
  sidebarVisible: boolean;
  sidebarWidth: number;
  outputPaneVisible: boolean;
  outputPaneWidth: number;
  visualsListWidth: number;
  bottomPanelVisible: boolean;
  bottomPanelHeight: number;
  selectedConversationId: string | null;
  selectedOutputTab: string | null;
}

export interface ConversationPreferences {
  titleOverride: string | null;
  pinned: boolean;
  pinOrder: number;
  archived: boolean;
  archivedAt: string | null;
}

export interface QueuedPrompt {
  id: string;
  conversationId: string;
  text: string;
  /** Paths of the images that go with the prompt. */
  images?: string[];
}

/**
 * A prompt the application refused before anything started (no session or journal holds it), with
 * its conversation's title and why, kept until a send of that conversation goes through.
 */
export interface UnsentPrompt {
  id: string;
  conversationId: string;
  title: string;
  text: string;
  images?: string[];
  reason: string;
}

export interface CompactionLimits {
  devureXs: number;
  devureS: number;
  luna: number;
}

export interface Preferences {
  schemaVersion: number;
  appearance: {
    theme: Theme;
    chatFontSize: number;
    codeFontFamily: string;
    codeFontSize: number;
    terminalFontFamily: string;
    terminalFontSize: number;
    showMascot: boolean;
  };
  submission: { activeEnterAction: EnterAction };
  toolActivity: { mode: ToolActivityMode };
  agentContext: { autoCompactTokenLimits: CompactionLimits };
  layout: { last: LayoutPreferences; default: LayoutPreferences };
  conversations: Record<string, ConversationPreferences>;
  promptQueue: QueuedPrompt[];
  unsentPrompts: UnsentPrompt[];
  unreadCompletedChats: string[];
  approvalMode: string;
  approvalPolicy: string | null;
  sandboxMode: string | null;
}

export interface WindowSize {
  width: number;
  height: number;
}

const COMPACTION_DEFAULTS: CompactionLimits = { devureXs: 150000, devureS: 250000, luna: 250000 };
const COMPACTION_MAXIMA: CompactionLimits = { devureXs: 235929, devureS: 945000, luna: 945000 };
/** A compaction limit at or below this is not a limit anyone meant. */
const COMPACTION_FLOOR = 16000;

const MONO = 'ui-monospace, "SFMono-Regular", "DejaVu Sans Mono", monospace';

export function defaultLayout(): LayoutPreferences {
  return {
    sidebarVisible: true,
    sidebarWidth: 260,
    outputPaneVisible: false,
    outputPaneWidth: 420,
    visualsListWidth: 560,
    bottomPanelVisible: false,
    bottomPanelHeight: 220,
    selectedConversationId: null,
    selectedOutputTab: null,
  };
}

export function defaultPreferences(): Preferences {
  return {
    schemaVersion: PREFERENCES_VERSION,
    appearance: {
      theme: 'system',
      chatFontSize: 14,
      codeFontFamily: MONO,
      codeFontSize: 12,
      terminalFontFamily: MONO,
      terminalFontSize: 12,
      showMascot: false,
    },
    submission: { activeEnterAction: 'enqueue' },
    toolActivity: { mode: 'grouped' },
    agentContext: { autoCompactTokenLimits: { ...COMPACTION_DEFAULTS } },
    layout: { last: defaultLayout(), default: defaultLayout() },
    conversations: {},
    promptQueue: [],
    unsentPrompts: [],
    unreadCompletedChats: [],
    approvalMode: 'ask',
    approvalPolicy: null,
    sandboxMode: null,
  };
}

type Obj = Record<string, unknown>;

function obj(value: unknown): Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Obj) : {};
}

function oneOf<T extends string>(value: unknown, options: readonly T[], fallback: T): T {
  return typeof value === 'string' && (options as readonly string[]).includes(value) ? (value as T) : fallback;
}

function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim().length > 0 ? value : fallback;
}

function optionalText(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

/**
 * `value` clamped to [min, max]; an upper bound below the lower one is the lower bound. A value
 * that is not a finite number is the fallback.
 */
export function clamp(value: unknown, min: number, max: number, fallback: number): number {
  const upper = Math.max(min, max);
  if (typeof value !== 'number' || !Number.isFinite(value)) return fallback;
  return Math.min(upper, Math.max(min, value));
}

function readLayout(value: unknown, size: WindowSize): LayoutPreferences {
  const v = obj(value);
  const d = defaultLayout();
  return {
    sidebarVisible: bool(v.sidebarVisible, d.sidebarVisible),
    sidebarWidth: clamp(v.sidebarWidth, 180, Math.min(420, size.width - 480), d.sidebarWidth),
    outputPaneVisible: bool(v.outputPaneVisible, d.outputPaneVisible),
    outputPaneWidth: clamp(v.outputPaneWidth, 280, Math.min(720, size.width - 520), d.outputPaneWidth),
    visualsListWidth: clamp(v.visualsListWidth, 280, 960, d.visualsListWidth),
    bottomPanelVisible: bool(v.bottomPanelVisible, d.bottomPanelVisible),
    bottomPanelHeight: clamp(v.bottomPanelHeight, 120, Math.min(480, size.height - 280), d.bottomPanelHeight),
    selectedConversationId: optionalText(v.selectedConversationId),
    selectedOutputTab: optionalText(v.selectedOutputTab),
  };
}

function readCompactionLimit(value: unknown, max: number, fallback: number): number {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= COMPACTION_FLOOR) return fallback;
  return Math.min(max, Math.round(value));
}

function readCompactionLimits(document: Obj, version: number): CompactionLimits {
  const stored = obj(obj(document.agentContext).autoCompactTokenLimits);
  // The single limit of older documents fills whichever of the three is missing.
  const single = obj(document.agentContext).autoCompactTokenLimit;
  const legacy = typeof single === 'number' && single > COMPACTION_FLOOR && single !== 196000 ? single : undefined;
  const out = { ...COMPACTION_DEFAULTS };
  for (const key of Object.keys(COMPACTION_DEFAULTS) as Array<keyof CompactionLimits>) {
    let value = stored[key] ?? legacy;
    // Values older pages stored as defaults that are no longer the defaults.
    if (version < 2 && value === 840000 && (key === 'devureS' || key === 'luna')) value = undefined;
    if (version < 4 && value === 16000) value = undefined;
    out[key] = readCompactionLimit(value, COMPACTION_MAXIMA[key], COMPACTION_DEFAULTS[key]);
  }
  return out;
}

function readConversations(value: unknown): Record<string, ConversationPreferences> {
  const out: Record<string, ConversationPreferences> = {};
  for (const [id, entry] of Object.entries(obj(value))) {
    const v = obj(entry);
    out[id] = {
      titleOverride: optionalText(v.titleOverride),
      pinned: bool(v.pinned, false),
      pinOrder: Math.round(clamp(v.pinOrder, 0, 1000000, 0)),
      archived: bool(v.archived, false),
      archivedAt: optionalText(v.archivedAt),
    };
  }
  return out;
}

function readQueue(value: unknown): QueuedPrompt[] {
  if (!Array.isArray(value)) return [];
  return value
    .map(obj)
    .filter((v) => typeof v.conversationId === 'string' && typeof v.text === 'string')
    .map((v, index) => {
      const images = textList(v.images);
      return {
        id: typeof v.id === 'string' ? v.id : `queued-${index}`,
        conversationId: v.conversationId as string,
        text: v.text as string,
        ...(images.length > 0 ? { images } : {}),
      };
    });
}

function readUnsent(value: unknown): UnsentPrompt[] {
  if (!Array.isArray(value)) return [];
  return value
    .map(obj)
    .filter((v) => typeof v.conversationId === 'string' && typeof v.text === 'string' && typeof v.id === 'string')
    .map((v) => {
      const images = textList(v.images);
      return {
        id: v.id as string,
        conversationId: v.conversationId as string,
        title: text(v.title, 'New conversation'),
        text: v.text as string,
        ...(images.length > 0 ? { images } : {}),
        reason: typeof v.reason === 'string' ? v.reason : '',
      };
    });
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

/** A sound preferences document from whatever was stored (any value, even none). */
export function normalizePreferences(stored: unknown, size: WindowSize): Preferences {
  const document = obj(stored);
  const d = defaultPreferences();
  const version = typeof document.schemaVersion === 'number' ? document.schemaVersion : 0;
  const appearance = obj(document.appearance);
  const layout = obj(document.layout);
  return {
    schemaVersion: PREFERENCES_VERSION,
    appearance: {
      theme: oneOf(appearance.theme, ['system', 'light', 'dark'] as const, d.appearance.theme),
      chatFontSize: clamp(appearance.chatFontSize, 12, 22, d.appearance.chatFontSize),
      codeFontFamily: text(appearance.codeFontFamily, d.appearance.codeFontFamily),
      codeFontSize: clamp(appearance.codeFontSize, 10, 20, d.appearance.codeFontSize),
      terminalFontFamily: text(appearance.terminalFontFamily, d.appearance.terminalFontFamily),
      terminalFontSize: clamp(appearance.terminalFontSize, 10, 20, d.appearance.terminalFontSize),
      showMascot: bool(appearance.showMascot, d.appearance.showMascot),
    },
    submission: {
      activeEnterAction: oneOf(obj(document.submission).activeEnterAction, ['steer', 'enqueue'] as const, 'enqueue'),
    },
    toolActivity: { mode: oneOf(obj(document.toolActivity).mode, ['detailed', 'grouped', 'compact'] as const, 'grouped') },
    agentContext: { autoCompactTokenLimits: readCompactionLimits(document, version) },
    layout: { last: readLayout(layout.last, size), default: readLayout(layout.default, size) },
    conversations: readConversations(document.conversations),
    promptQueue: readQueue(document.promptQueue),
    unsentPrompts: readUnsent(document.unsentPrompts),
    unreadCompletedChats: textList(document.unreadCompletedChats),
    approvalMode: text(document.approvalMode, d.approvalMode),
    approvalPolicy: optionalText(document.approvalPolicy),
    sandboxMode: optionalText(document.sandboxMode),
  };
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function parsed(raw: string | null): unknown {
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

/**
 * The stored document, or, when there is none, one filled from the single values that older
 * pages kept under keys of their own.
 */
export function loadPreferences(store: KeyValueStore, size: WindowSize): Preferences {
  const stored = parsed(store.getItem(PREFERENCES_KEY));
  if (stored !== undefined) return normalizePreferences(stored, size);
  const legacy: Obj = { schemaVersion: PREFERENCES_VERSION };
  const mode = store.getItem('orvex.approvalMode');
  if (mode) legacy.approvalMode = mode;
  const unread = parsed(store.getItem('orvex.unreadCompletedChats'));
  if (Array.isArray(unread)) legacy.unreadCompletedChats = unread;
  const visualsWidth = Number(store.getItem('orvex.visuals.list-width'));
  if (store.getItem('orvex.visuals.list-width') !== null && Number.isFinite(visualsWidth)) {
    legacy.layout = { last: { visualsListWidth: visualsWidth }, default: {} };
  }
  return normalizePreferences(legacy, size);
}

export function savePreferences(store: KeyValueStore, preferences: Preferences): void {
  store.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
}
