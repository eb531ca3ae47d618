// The models a conversation can run on, their knobs, and the session start request the agent's
// commands take for each.
import type { CodexSessionStartRequest } from '../generated/commands';
import type { CompactionLimits, KeyValueStore } from './preferences';

export type TargetGroup = 'local' | 'openrouter' | 'chatgpt' | 'cloud';

export interface Knob {
  label: string;
  options: Array<[string, string]>; // value, shown
  fallback: string;
}

export interface ModelTarget {
  id: string;
  label: string;
  group: TargetGroup;
  model: string;
  effort: Knob;
  images: boolean;
  contextTokens: number;
}

const LEVELS = (max: boolean): Array<[string, string]> =>
  (['low', 'medium', 'high', 'xhigh', ...(max ? ['max'] : [])] as string[]).map((v) => [v, v]);
const thinking = (max = true): Knob => ({ label: 'Thinking', options: LEVELS(max), fallback: 'medium' });
const reasoning = (max = true): Knob => ({ label: 'Reasoning effort', options: LEVELS(max), fallback: 'medium' });
const devureS: Knob = { label: 'Thinking', options: [['none', 'none'], ['max', 'max']], fallback: 'max' };

export const TARGETS: ModelTarget[] = [
  { id: 'local-devure', label: 'Devure XS 2.1', group: 'local', model: 'devure-xs-2.1', effort: { label: 'Thinking', options: [['none', 'Minimal'], ['high', 'Max']], fallback: 'high' }, images: false, contextTokens: 262144 },
  { id: 'openrouter-luna', label: 'GPT 5.6 Luna', group: 'openrouter', model: 'openai/gpt-5.6-luna', effort: reasoning(), images: true, contextTokens: 272000 },
  { id: 'openrouter-devure-s', label: 'Devure S 2.1', group: 'openrouter', model: 'razavevi/devure-s-2.1', effort: devureS, images: false, contextTokens: 262144 },
  { id: 'openrouter-muse-spark', label: 'Muse Spark 1.2', group: 'openrouter', model: 'meta/muse-spark-1.2', effort: reasoning(false), images: true, contextTokens: 1048576 },
  { id: 'openrouter-gemini-flash', label: 'Gemini 3.7 Flash', group: 'openrouter', model: 'google/gemini-3.7-flash', effort: reasoning(), images: true, contextTokens: 1048576 },
  { id: 'chatgpt-luna', label: 'GPT-5.6 Luna', group: 'chatgpt', model: 'gpt-5.6-luna', effort: thinking(), images: true, contextTokens: 272000 },
  { id: 'chatgpt-sol', label: 'GPT-5.6 Sol', group: 'chatgpt', model: 'gpt-5.6-sol', effort: thinking(), images: true, contextTokens: 272000 },
  { id: 'chatgpt-terra', label: 'GPT-5.6 Terra', group: 'chatgpt', model: 'gpt-5.6-terra', effort: thinking(), images: true, contextTokens: 272000 },
  { id: 'orvex-cloud-devure-s', label: 'Devure S 2.1', group: 'cloud', model: 'openrouter/razavevi/devure-s-2.1', effort: devureS, images: false, contextTokens: 262144 },
  { id: 'orvex-cloud-muse-spark', label: 'Muse Spark 1.2', group: 'cloud', model: 'meta/muse-spark-1.2', effort: reasoning(false), images: true, contextTokens: 1048576 },
];

export const DEFAULT_TARGET = 'local-devure';
export const GROUP_LABELS: Record<TargetGroup, string> = { local: 'On this computer', openrouter: 'OpenRouter', chatgpt: 'ChatGPT subscription', cloud: 'Orvex Cloud' };

/** The target of an id; anything unknown (a hosted research session among them) is the default. */
export function targetOf(id: string | null | undefined): ModelTarget {
  return TARGETS.find((t) => t.id === id) ?? TARGETS[0];
}

/** The stored effort of a target, used only when it is one of the knob's options. */
export function storedEffort(store: KeyValueStore, target: ModelTarget): string {
  let value = target.id === 'openrouter-luna' ? store.getItem('orvex.reasoningEffort') : store.getItem(`orvex.models.${target.id}.reasoning`);
  if (value === null && target.id === 'local-devure') value = store.getItem('orvex.devureThinking');
  return target.effort.options.some(([v]) => v === value) ? (value as string) : target.effort.fallback;
}

export function saveEffort(store: KeyValueStore, target: ModelTarget, value: string): void {
  store.setItem(target.id === 'openrouter-luna' ? 'orvex.reasoningEffort' : `orvex.models.${target.id}.reasoning`, value);
}

/** The Speed knob of the ChatGPT targets: "default" (shown "Standard") or "fast". */
export const SPEEDS: Array<[string, string]> = [
  ['default', 'Standard'],
  ['fast', 'Fast'],
];

export function saveSpeed(store: KeyValueStore, target: ModelTarget, value: string): void {
  store.setItem(`orvex.models.${target.id}.service-tier`, value);
}

export function storedSpeed(store: KeyValueStore, target: ModelTarget): string {
  const value = store.getItem(`orvex.models.${target.id}.service-tier`);
  return value === 'fast' || value === 'default' ? value : 'default';
}

export interface Endpoints {
  cloud: string;
  chatgpt: string;
  openrouter: string;
  devure: string | null;
}

/** The subscription's Codex backend and the OpenRouter API, for which no command gives an address. */
export const CHATGPT_ENDPOINT = 'https://chatgpt.com/backend-api/codex';
export const OPENROUTER_ENDPOINT = 'https://openrouter.ai/api/v1';

/**
 * The endpoints a session start request carries, from what the application reports: the cloud
 * backend of `orvex_config_get` and the local daemon of `devure_get_status`. The application
 * resolves every known provider's endpoint again when it starts the session.
 */
export function providerEndpoints(backendUrl: string | null, devureBaseUrl: string | null | undefined): Endpoints {
  return { cloud: `${(backendUrl ?? '').replace(/\/+$/, '')}/v1`, chatgpt: CHATGPT_ENDPOINT, openrouter: OPENROUTER_ENDPOINT, devure: devureBaseUrl ?? null };
}

export interface StartContext {
  sessionId: string;
  workspace: string;
  approvalPolicy: string;
  sandbox: string;
  threadId?: string | null;
  limits: CompactionLimits;
  endpoints: Endpoints;
  serviceTier?: string;
}

/** The session start request of `codex_session_start`, and the `start` of a send. */
export function sessionStartRequest(target: ModelTarget, context: StartContext): CodexSessionStartRequest {
  const { limits, endpoints } = context;
  const luna = target.model.includes('gpt-5.6-luna');
  const common = {
    sessionId: context.sessionId,
    workspace: context.workspace,
    approvalPolicy: context.approvalPolicy,
    sandbox: context.sandbox,
    threadId: context.threadId ?? null,
    serviceTier: null,
    multiAgentVersion: null,
  };
  switch (target.group) {
    case 'local':
      return {
        ...common,
        baseUrl: endpoints.devure ?? 'http://127.0.0.1:7333',
        model: 'razavevi/Devure-XS-2.1-NVFP4-mlx',
        providerName: 'local-devure',
        providerTitle: 'Devure XS Responses',
        providerEnvKey: 'ORVEX_DEVURE_API_KEY',
        autoCompactTokenLimit: limits.devureXs,
      };
    case 'cloud':
      return {
        ...common,
        baseUrl: endpoints.cloud,
        model: target.model,
        providerName: 'orvex-cloud',
        providerTitle: 'Orvex Cloud Responses',
        providerEnvKey: 'ORVEX_API_KEY',
        autoCompactTokenLimit: luna ? limits.luna : limits.devureS,
      };
    case 'chatgpt':
      return {
        ...common,
        baseUrl: endpoints.chatgpt,
        model: target.model,
        providerName: 'openai-codex-oauth',
        providerTitle: 'ChatGPT subscription (Codex OAuth)',
        providerEnvKey: '',
        autoCompactTokenLimit: limits.luna,
        serviceTier: context.serviceTier ?? 'default',
      };
    case 'openrouter':
      return {
        ...common,
        baseUrl: endpoints.openrouter,
        model: target.model,
        providerName: 'openrouter',
        providerTitle: 'OpenRouter Responses',
        providerEnvKey: 'OPENROUTER_API_KEY',
        autoCompactTokenLimit: luna ? limits.luna : target.model.includes('muse-spark-1.2') ? 250000 : limits.devureS,
      };
  }
}

/**
 * The target a conversation's agent is attached with, from the provider and model of its record;
 * null when none of the targets starts that attachment.
 */
export function targetOfAttachment(providerName: string, model: string): ModelTarget | null {
  const probe: StartContext = {
    sessionId: '',
    workspace: '',
    approvalPolicy: '',
    sandbox: '',
    limits: { devureXs: 0, devureS: 0, luna: 0 },
    endpoints: { cloud: '', chatgpt: '', openrouter: '', devure: null },
  };
  return TARGETS.find((t) => {
    const request = sessionStartRequest(t, probe);
    return request.providerName === providerName && request.model === model;
  }) ?? null;
}
