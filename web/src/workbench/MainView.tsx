// The middle of the workbench: the view the view state names, or, while the start waits for room
// to open its store, the notice naming the full disk. Views other than the landing load when
// first shown, so an idle window carries less.
import { lazy, Suspense, useState } from 'react';

import type { Conversation, Conversations } from '../page/conversations';
import { StoreWaitNotice } from '../health/StoreWaitNotice';
import { isRegistered } from '../page/registered';
import { InferenceRail } from '../view/InferenceRail';
import { Landing } from '../view/Landing';
import type { ModelPickerProps } from '../view/ModelPicker';
import { settingsSection } from '../view/sections';
import type { WorkbenchAgent } from './agentPort';
import { NavViewBody } from './navViews';
import type { useApprovalMode } from './useChat';
import type { PreferencesState } from './usePreferences';
import type { StartupState } from './useStartup';
import { isNavView, type View } from './viewState';

const Chat = lazy(() => import('../view/Chat').then((m) => ({ default: m.Chat })));
const Connectors = lazy(() => import('../view/Connectors').then((m) => ({ default: m.Connectors })));
const Settings = lazy(() => import('../view/Settings').then((m) => ({ default: m.Settings })));

const ACCOUNT_CHOICE_KEY = 'orvex.accountChoiceMade';

export interface MainViewProps {
  view: View;
  onView: (view: View) => void;
  prefs: PreferencesState;
  knobs: ModelPickerProps;
  agent: WorkbenchAgent;
  store: Conversations;
  conversation: Conversation | undefined;
  /** Keys the open conversation's view, so that attaching a folder shows it anew. */
  chatKey: string;
  /** The conversation last open: new visuals belong to it. */
  lastChatId: string | null;
  startup: StartupState;
  /** Asks the start that waits for room to try opening its store now. */
  onRetryStore: () => void;
  /** Why the chosen model cannot run on this computer, in words; null when nothing known stops it. */
  localBlocker: string | null;
  approval: ReturnType<typeof useApprovalMode>;
  onStart: (prompt: string) => void;
  onChooseFolder: () => void;
  ensureStarted: (sessionId: string) => Promise<void>;
}

export function MainView(props: MainViewProps) {
  const { view, onView, prefs, conversation } = props;
  const { preferences } = prefs;
  const [accountChoiceMade, setAccountChoiceMade] = useState(() => window.localStorage.getItem(ACCOUNT_CHOICE_KEY) === '1');
  const chooseAccount = () => {
    window.localStorage.setItem(ACCOUNT_CHOICE_KEY, '1');
    setAccountChoiceMade(true);
  };
  const canSend = props.agent.send !== null;
  const busy = conversation ? conversation.status === 'running' || conversation.status === 'waiting' : false;
  if (props.startup.storeWait !== null) {
    return (
      <main className="view">
        <StoreWaitNotice words={props.startup.storeWait} onRetry={props.onRetryStore} />
      </main>
    );
  }
  return (
    <main className="view">
      <Suspense fallback={<p className="muted">Loading…</p>}>
        {view.kind === 'landing' && (
          <Landing
            knobs={props.knobs}
            canStart={canSend}
            blocker={props.localBlocker}
            onStart={props.onStart}
            onChooseFolder={props.agent.start ? props.onChooseFolder : null}
            accountChoiceMade={accountChoiceMade}
            onAccountChoice={chooseAccount}
            onSignIn={
              isRegistered('account_begin_sign_in')
                ? () => {
                    chooseAccount();
                    onView({ kind: 'settings', section: 'account' });
                  }
                : null
            }
            bootError={props.startup.bootError}
            answers={{ ...props.startup.answers, devure: props.startup.devure }}
          />
        )}
        {view.kind === 'chat' && (
          <div className="chat-area">
          <Chat
            key={props.chatKey}
            store={props.store}
            conversation={conversation}
            sessionId={view.chatId}
            queued={preferences.promptQueue.filter((q) => q.conversationId === view.chatId)}
            canSend={canSend}
            skills={props.startup.skills}
            fontSize={preferences.appearance.chatFontSize}
            toolActivity={preferences.toolActivity.mode}
            knobs={props.knobs}
            approvalMode={props.approval.approvalMode}
            onApprovalMode={(mode) => void props.approval.change(mode)}
            onVoiceSetup={() => onView({ kind: 'settings', section: settingsSection('voice') })}
            ensureStarted={() => props.ensureStarted(view.chatId)}
          />
          {props.knobs.target.group === 'local' && <InferenceRail />}
          </div>
        )}
        {view.kind === 'connectors' && <Connectors />}
        {isNavView(view) && (
          <NavViewBody
            view={view}
            navigate={onView}
            sessionId={props.lastChatId}
            visualsListWidth={preferences.layout.last.visualsListWidth}
            onStartConversation={canSend ? props.onStart : null}
          />
        )}
        {view.kind === 'settings' && (
          <Settings
            section={settingsSection(view.section)}
            onSection={(section) => onView({ kind: 'settings', section })}
            preferences={preferences}
            onPreferences={prefs.update}
            workspace={props.startup.workspace}
            approvalBusy={busy}
            onApprovalMode={props.approval.changed}
          />
        )}
      </Suspense>
    </main>
  );
}
