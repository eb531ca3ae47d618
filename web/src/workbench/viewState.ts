// What the workbench shows: one view state, the entries of its navigation, the title of each
// view, and the view an application event brings forward.
import type { AppEvent } from '../generated/commands';
import { viewTitle as vantelViewTitle } from '../vantel/vantelModel';
import { SETTINGS_SECTIONS, type SettingsSection } from '../view/sections';
import { visualEventAction } from '../visuals/visualsModel';

/** The views reached from the navigation: data, visuals, reports, optimizers and the hosted research agent's sessions. */
export type NavView =
  | { kind: 'inventory' }
  | { kind: 'visuals'; visualId: string | null }
  | { kind: 'reports' }
  | { kind: 'optimizers' }
  | { kind: 'sync' | 'async'; sessionId: string | null };

export type View =
  | { kind: 'landing' }
  | { kind: 'chat'; chatId: string }
  | { kind: 'connectors' }
  | { kind: 'settings'; section: SettingsSection }
  | NavView;

export const NAV_VIEWS: Array<[string, NavView]> = [
  ['Data', { kind: 'inventory' }],
  ['Visuals', { kind: 'visuals', visualId: null }],
  ['Reports', { kind: 'reports' }],
  ['Optimizers', { kind: 'optimizers' }],
  ['Vantel · Live', { kind: 'sync', sessionId: null }],
  ['Vantel · Background', { kind: 'async', sessionId: null }],
];

const NAV_KINDS = new Set(NAV_VIEWS.map(([, view]) => view.kind));

/** The command a view needs before the navigation offers it: a build without it leaves the view out. */
const NAV_NEEDS: Partial<Record<NavView['kind'], string>> = { optimizers: 'optimizers_list' };

/** The navigation's entries that this build can show. */
export function shownNavViews(registered: (command: string) => boolean): Array<[string, NavView]> {
  return NAV_VIEWS.filter(([, view]) => {
    const needs = NAV_NEEDS[view.kind];
    return !needs || registered(needs);
  });
}

export function isNavView(view: { kind: string }): view is NavView {
  return NAV_KINDS.has(view.kind as NavView['kind']);
}

/** At start: the conversation the stored layout names, else the landing view. */
export function initialView(selectedConversationId: string | null | undefined): View {
  return selectedConversationId ? { kind: 'chat', chatId: selectedConversationId } : { kind: 'landing' };
}

/** The title bar's text; `conversationTitle` is the open conversation's shown title. */
export function viewTitle(view: View, conversationTitle?: string): string {
  switch (view.kind) {
    case 'landing':
      return 'New conversation';
    case 'chat':
      return conversationTitle ?? 'Conversation';
    case 'connectors':
      return 'Connectors';
    case 'settings':
      return `Settings · ${SETTINGS_SECTIONS.find(([id]) => id === view.section)?.[1]}`;
    case 'inventory':
      return 'Data';
    case 'visuals':
      return 'Visuals';
    case 'reports':
      return 'Reports';
    case 'optimizers':
      return 'Optimizers';
    default:
      return vantelViewTitle(view.kind);
  }
}

/** The view an application event brings forward: "visual.show" opens the Visuals view with its visual. */
export function shownBy(event: AppEvent): NavView | null {
  const action = visualEventAction(event, null);
  return action.kind === 'open' ? { kind: 'visuals', visualId: action.visualId } : null;
}
