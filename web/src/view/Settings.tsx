// Settings: the page's own preferences (General), the agent's context, models and their prices,
// the account's connection to the backend, and what this build is. What the user types into the
// workspace AGENTS.md and the advanced connection is kept in the window's drafts
// (page/drafts.ts): another tab or view opened meanwhile drops none of it.
import { Fragment, useEffect, useState } from 'react';

import { errorText } from '../bridge/errors';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { BackendSettings, ContextSnapshot, MultiAgentVersion } from '../generated/commands';
import type { EnterAction, Preferences, Theme, ToolActivityMode } from '../page/preferences';
import { APPROVAL_MODES, approvalModeOf } from '../page/composer';
import { agentsEditOf, withStoredAgents, type AgentsEdit } from '../page/agentsEdit';
import {
  CONNECTION_KEYS,
  connectionChanged,
  connectionEditOf,
  newlyStored,
  savedConnection,
  withStoredConnection,
  type Connection,
  type ConnectionEdit,
  type ConnectionKey,
} from '../page/connectionEdit';
import { direct } from '../page/direct';
import { useDraft, usePageDrafts, type DraftSlot } from '../page/drafts';
import { isRegistered } from '../page/registered';
import { AccountSettings } from '../account/AccountSettings';
import { InferenceSettings } from '../inference/InferenceSettings';
import { OnDeviceModels } from '../inference/OnDeviceModels';
import { VoiceSettings } from '../voice/VoiceSettings';
import { InferenceMonitor } from './InferenceMonitor';
import { SETTINGS_SECTIONS, type SettingsSection } from './sections';
import { SubscriptionCard } from './SubscriptionCard';
import { ErrorLine, formatNumber, Loaded, useToastGuard, useLoad, useToast } from './common';

export interface SettingsProps {
  section: SettingsSection;
  onSection: (section: SettingsSection) => void;
  preferences: Preferences;
  onPreferences: (change: (p: Preferences) => Preferences) => void;
  workspace: string | null;
  approvalBusy: boolean;
  onApprovalMode: (approvalPolicy: string, sandboxMode: string) => void;
}

export function Settings(props: SettingsProps) {
  const { section, onSection } = props;
  return (
    <div className="settings" data-testid="settings">
      <nav className="settings-nav" aria-label="Settings sections">
        {SETTINGS_SECTIONS.map(([id, label]) => (
          <button key={id} className={id === section ? 'active' : ''} onClick={() => onSection(id)} data-testid={`settings-tab-${id}`}>
            {label}
          </button>
        ))}
      </nav>
      <div className="settings-body" data-testid={`settings-${section}`}>
        {section === 'general' && <General {...props} />}
        {section === 'context' && <ContextSettings workspace={props.workspace} />}
        {section === 'models' && <ModelsSettings />}
        {section === 'inference' && <InferenceSettings />}
        {section === 'voice' && <VoiceSettings />}
        {section === 'account' && (
          <>
            <AccountSettings />
            <AdvancedConnection />
          </>
        )}
        {section === 'about' && <About />}
      </div>
    </div>
  );
}

function Field({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="field">
      <span>{label}</span>
      {children}
    </label>
  );
}

function NumberField({ label, value, min, max, onChange }: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return (
    <Field label={label}>
      <input type="number" min={min} max={max} value={value} onChange={(e) => onChange(Math.min(max, Math.max(min, Number(e.target.value) || min)))} />
    </Field>
  );
}

function General({ preferences, onPreferences, approvalBusy, onApprovalMode }: SettingsProps) {
  const guard = useToastGuard();
  const [permissions, reload] = useLoad(() => bridge.config.getDesktopPermissions(), []);
  const set = (change: (p: Preferences) => Preferences) => onPreferences(change);
  const a = preferences.appearance;
  const limits = preferences.agentContext.autoCompactTokenLimits;
  const changeMode = async (mode: string) => {
    const found = APPROVAL_MODES.find(([id]) => id === mode);
    if (!found) return;
    const saved = await guard(bridge.config.updateDesktopPermissions(found[2], found[3]));
    if (!saved) return;
    set((p) => ({ ...p, approvalMode: mode, approvalPolicy: found[2], sandboxMode: found[3] }));
    onApprovalMode(found[2], found[3]); // says itself when the change waits for a running turn
    reload();
  };
  return (
    <>
      <section className="card">
        <h3>Appearance</h3>
        <Field label="Theme">
          <select value={a.theme} onChange={(e) => set((p) => ({ ...p, appearance: { ...p.appearance, theme: e.target.value as Theme } }))} data-testid="theme">
            <option value="system">System</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </Field>
        <NumberField label="Conversation font size" value={a.chatFontSize} min={12} max={22} onChange={(v) => set((p) => ({ ...p, appearance: { ...p.appearance, chatFontSize: v } }))} />
        <NumberField label="Code font size" value={a.codeFontSize} min={10} max={20} onChange={(v) => set((p) => ({ ...p, appearance: { ...p.appearance, codeFontSize: v } }))} />
        <NumberField label="Terminal font size" value={a.terminalFontSize} min={10} max={20} onChange={(v) => set((p) => ({ ...p, appearance: { ...p.appearance, terminalFontSize: v } }))} />
      </section>
      <section className="card">
        <h3>Conversations</h3>
        <Field label="Enter while a response runs">
          <select value={preferences.submission.activeEnterAction} onChange={(e) => set((p) => ({ ...p, submission: { activeEnterAction: e.target.value as EnterAction } }))}>
            <option value="enqueue">Queue the message</option>
            <option value="steer">Steer the running response</option>
          </select>
        </Field>
        <Field label="Tool activity">
          <select value={preferences.toolActivity.mode} onChange={(e) => set((p) => ({ ...p, toolActivity: { mode: e.target.value as ToolActivityMode } }))}>
            <option value="detailed">Detailed</option>
            <option value="grouped">Grouped</option>
            <option value="compact">Compact</option>
          </select>
        </Field>
        <Loaded load={permissions}>
          {(value) => (
            <Field label="Approval mode">
              <select value={approvalModeOf(value.approvalPolicy, value.sandboxMode)} onChange={(e) => void changeMode(e.target.value)} data-testid="approval-mode">
                {APPROVAL_MODES.map(([id, label]) => (
                  <option key={id} value={id}>
                    {label}
                  </option>
                ))}
              </select>
              {approvalBusy && <span className="muted small">The running turn keeps its mode until it finishes.</span>}
            </Field>
          )}
        </Loaded>
      </section>
      <section className="card">
        <h3>Automatic context compaction (tokens)</h3>
        <NumberField label="Devure XS" value={limits.devureXs} min={16001} max={235929} onChange={(v) => set((p) => ({ ...p, agentContext: { autoCompactTokenLimits: { ...limits, devureXs: v } } }))} />
        <NumberField label="Devure S" value={limits.devureS} min={16001} max={945000} onChange={(v) => set((p) => ({ ...p, agentContext: { autoCompactTokenLimits: { ...limits, devureS: v } } }))} />
        <NumberField label="Luna" value={limits.luna} min={16001} max={945000} onChange={(v) => set((p) => ({ ...p, agentContext: { autoCompactTokenLimits: { ...limits, luna: v } } }))} />
      </section>
    </>
  );
}

/** Why the workspace's AGENTS.md is shown without its text and cannot be saved here, by its state. */
function agentsNotice(state: string): string | null {
  switch (state) {
    case 'outside':
      return "This workspace's AGENTS.md is a link to a file outside the workspace, so it is neither shown nor saved here. Replace the link with a file of the workspace to edit it.";
    case 'too_large':
      return "This workspace's AGENTS.md is larger than 1 MiB, so it is neither shown nor saved here. Edit it in the workspace itself.";
    case 'not_utf8':
      return "This workspace's AGENTS.md is not UTF-8 text, so it is neither shown nor saved here. Edit it in the workspace itself, or save it as UTF-8.";
    case 'unreadable':
      return "This workspace's AGENTS.md cannot be read, so it is neither shown nor saved here.";
    case 'not_a_file':
      return "This workspace's AGENTS.md is not a regular file (a folder, a FIFO or a device), so it is neither shown nor saved here.";
    default:
      return null;
  }
}

/** Context commands report a cancelled cookbook install as an error; it is not one to show. */
function shownError(error: unknown): boolean {
  return !errorText(error).includes('cancelled');
}

/** The workspace's AGENTS.md as the user edits it, kept per workspace; null until first read. */
const agentsSlot = (workspace: string | null): DraftSlot<AgentsEdit | null> => ({
  key: `agents:${workspace ?? ''}`,
  empty: null,
  unsaved: (edit) => edit !== null && edit.text !== edit.base,
  label: 'Workspace AGENTS.md',
});

function ContextSettings({ workspace }: { workspace: string | null }) {
  const toast = useToast();
  const [snapshot, setSnapshot] = useState<ContextSnapshot | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [kept, setAgents] = useDraft(agentsSlot(workspace));
  const agents = kept ?? agentsEditOf('');
  const [multi, reloadMulti] = useLoad(() => bridge.config.listModelMultiAgent(), []);

  // A read of the file meets the text kept for it: an untouched box takes the file's text, a
  // changed one stays (with the file's text beside it when that changed too).
  const take = (next: ContextSnapshot) => {
    setSnapshot(next);
    const stored = next.workspaceAgents.content;
    setAgents((edit) => withStoredAgents(edit ?? agentsEditOf(stored), stored));
  };
  // Every change reads the snapshot again, also after a refusal (the file may have changed).
  const apply = async (work: Promise<unknown>) => {
    try {
      await work;
    } catch (error) {
      if (shownError(error)) toast(errorText(error), 'error');
    }
    if (workspace) await bridge.context.snapshot(workspace).then(take, (error: unknown) => shownError(error) && toast(errorText(error), 'error'));
  };

  useEffect(() => {
    if (!workspace) return;
    bridge.context.snapshot(workspace).then(take, (error: unknown) => shownError(error) && setFailure(error));
  }, [workspace]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!workspace) return <p className="muted">No workspace folder is configured.</p>;
  return (
    <>
      <p className="muted">Workspace: {workspace}</p>
      {failure !== null && <ErrorLine error={failure} />}
      {snapshot && (
        <>
          <section className="card">
            <h3>Skills</h3>
            <ul className="toggles">
              {snapshot.skills.map((skill) => (
                <li key={skill.id}>
                  <label>
                    <input type="checkbox" checked={skill.enabled} onChange={(e) => void apply(bridge.context.updateSkill(workspace, skill.id, e.target.checked))} />
                    <strong>{skill.name}</strong> <span className="muted">{skill.description}</span>
                  </label>
                </li>
              ))}
            </ul>
          </section>
          <section className="card">
            <h3>Tool groups</h3>
            <ul className="toggles">
              {snapshot.mcpGroups.map((group) => (
                <li key={group.id}>
                  <label>
                    <input type="checkbox" checked={group.enabled} onChange={(e) => void apply(bridge.context.updateMcpGroup(workspace, group.id, e.target.checked))} />
                    <strong>{group.label}</strong> <span className="muted">{group.servers.join(', ')}</span>
                  </label>
                </li>
              ))}
            </ul>
          </section>
          <section className="card">
            <h3>Cookbooks</h3>
            <p className="muted">
              {snapshot.cookbooks.installed ? `Installed${snapshot.cookbooks.pin ? ` at ${snapshot.cookbooks.pin}` : ''}` : 'Not installed'} · {snapshot.cookbooks.phase}
              {snapshot.cookbooks.detail ? ` · ${snapshot.cookbooks.detail}` : ''}
            </p>
            <div className="actions">
              {!snapshot.cookbooks.installed && <button onClick={() => void apply(bridge.context.installCookbooks(workspace))}>Install</button>}
              {snapshot.cookbooks.phase === 'installing' && <button onClick={() => void apply(bridge.context.cancelCookbooks(workspace))}>Cancel</button>}
              {snapshot.cookbooks.installed && (
                <>
                  <label>
                    <input type="checkbox" checked={snapshot.cookbooks.enabled} onChange={(e) => void apply(bridge.context.setCookbooksEnabled(workspace, e.target.checked))} /> Enabled
                  </label>
                  <button onClick={() => void apply(bridge.context.uninstallCookbooks(workspace))}>Uninstall</button>
                </>
              )}
            </div>
          </section>
          <section className="card">
            <h3>Workspace AGENTS.md</h3>
            {agentsNotice(snapshot.workspaceAgents.state) && (
              <p className="muted" data-testid={`agents-${snapshot.workspaceAgents.state}`}>
                {agentsNotice(snapshot.workspaceAgents.state)}
              </p>
            )}
            <textarea
              className="code"
              rows={8}
              aria-label="Workspace AGENTS.md"
              value={agents.text}
              readOnly={!snapshot.workspaceAgents.editable}
              onChange={(e) => {
                const text = e.target.value;
                setAgents((edit) => ({ ...(edit ?? agentsEditOf('')), text }));
              }}
            />
            {agents.stored !== null && (
              <div className="notice" data-testid="agents-changed">
                <p>AGENTS.md was changed in the workspace while you edited it (by the agent or another program). Your text stays in the box, and Save stores it over this:</p>
                <pre className="code" data-testid="agents-stored">{agents.stored}</pre>
                <button onClick={() => setAgents(agentsEditOf(agents.stored ?? ''))}>Use the stored text</button>
              </div>
            )}
            {snapshot.workspaceAgents.editable && (
              <div className="actions">
                <button onClick={() => void apply(bridge.context.updateWorkspaceAgents(workspace, agents.text, agents.base))}>Save</button>
              </div>
            )}
          </section>
        </>
      )}
      <section className="card">
        <h3>Multi-agent models</h3>
        <Loaded load={multi}>
          {(rows) => (
            <table className="table">
              <tbody>
                {rows.map((row) => (
                  <tr key={row.modelId}>
                    <td>{row.displayName}</td>
                    <td>
                      <select
                        value={row.overridden ? row.effective : ''}
                        onChange={(e) => {
                          const version = (e.target.value || null) as MultiAgentVersion | null;
                          void apply(bridge.config.updateModelMultiAgent(row.modelId, version as MultiAgentVersion)).then(reloadMulti);
                        }}
                      >
                        <option value="">Preset ({row.preset})</option>
                        <option value="none">none</option>
                        <option value="v1">v1</option>
                        <option value="v2">v2</option>
                      </select>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Loaded>
      </section>
    </>
  );
}

function ModelsSettings() {
  const [tariffs] = useLoad(() => bridge.tariffs.catalog(), []);
  const [hosted, reloadHosted] = useLoad(() => direct.hostedModelPerformance(), []);
  const [local] = useLoad(() => bridge.modelPerformance.summaries(), []);
  useEffect(() => {
    const timer = setInterval(reloadHosted, 15_000);
    return () => clearInterval(timer);
  }, [reloadHosted]);
  return (
    <>
      <OnDeviceModels />
      <section className="card">
        <h3>Prices</h3>
        <Loaded load={tariffs}>
          {(cards) => (
            <div className="price-cards" data-testid="price-cards">
              {cards.map((card) => (
                <div className="price-card" key={`${card.provider}/${card.modelId}`}>
                  <strong>{card.modelId}</strong>
                  <span className="muted">{card.provider}</span>
                  <span>
                    ${formatNumber(card.inputUsdPerM, 3)} in · ${formatNumber(card.outputUsdPerM, 3)} out
                    {card.cachedInputUsdPerM !== null && ` · $${formatNumber(card.cachedInputUsdPerM, 3)} cached`} per million tokens
                  </span>
                </div>
              ))}
            </div>
          )}
        </Loaded>
      </section>
      {isRegistered('codex_oauth_status') ? (
        <SubscriptionCard />
      ) : (
        <section className="card">
          <h3>ChatGPT subscription</h3>
          <p className="muted">ChatGPT sign-in is not available in this build.</p>
        </section>
      )}
      <section className="card">
        <h3>Model performance</h3>
        <Loaded load={local}>
          {(rows) => (
            <table className="table">
              <thead>
                <tr>
                  <th>Model</th>
                  <th>Samples</th>
                  <th>Tokens/s p50</th>
                  <th>First token p50</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={`${r.provider}/${r.modelId}/${r.measurementKind}`}>
                    <td>{r.modelId}</td>
                    <td>{r.sampleCount}</td>
                    <td>{formatNumber(r.tpsP50, 1)}</td>
                    <td>{r.ttftP50Ms === null ? '—' : `${formatNumber(r.ttftP50Ms)} ms`}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Loaded>
        <InferenceMonitor keep={30} />
        {hosted.state === 'failed' && <p className="muted">Hosted telemetry: {errorText(hosted.error)}</p>}
        {hosted.state === 'ready' && <p className="muted">Hosted telemetry: {hosted.value.models?.length ?? 0} models over the last day.</p>}
      </section>
    </>
  );
}

const connectionOf = (settings: BackendSettings): Connection => ({
  profile: settings.profile, backendUrl: settings.backendUrl, envFile: settings.envFile, apiKeyEnv: settings.apiKeyEnv,
});
const CONNECTION_LABELS: Record<ConnectionKey, string> = { profile: 'Profile', backendUrl: 'Backend URL', envFile: 'Environment file', apiKeyEnv: 'API key variable' };

/** The advanced connection as the user edits it, met field by field with each read (connectionEdit.ts). */
const CONNECTION: DraftSlot<ConnectionEdit | null> = {
  key: 'settings:advanced-connection',
  empty: null,
  unsaved: connectionChanged,
  label: 'Advanced connection settings',
};

function AdvancedConnection() {
  const guard = useToastGuard();
  const toast = useToast();
  const drafts = usePageDrafts();
  const [settings, setSettings] = useState<BackendSettings | null>(null);
  const [edit, setEdit] = useDraft(CONNECTION);
  const [failure, setFailure] = useState<unknown>(null);
  const stored = settings ? connectionOf(settings) : null;
  const shown = edit?.draft ?? stored;
  const take = (value: BackendSettings) => {
    setSettings(value);
    setEdit((kept) => withStoredConnection(kept, connectionOf(value)));
  };
  useEffect(() => {
    bridge.config.get().then(take, setFailure);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  // A Save reads what is stored first, so that it writes back no value another writer changed
  // meanwhile under a field the user left alone; a field both changed is shown and not saved.
  const save = async () => {
    const latest = await guard(bridge.config.get());
    if (!latest) return;
    const before = drafts.get(CONNECTION);
    take(latest);
    const merged = drafts.get(CONNECTION);
    const changed = newlyStored(before, merged);
    if (changed.length > 0) {
      toast(`Not saved: ${changed.map((key) => CONNECTION_LABELS[key]).join(', ')} changed in ${latest.configPath} while you edited; check and save again.`, 'error');
      return;
    }
    const sent = merged?.draft ?? connectionOf(latest);
    const value = await guard(bridge.config.update(sent));
    if (value) {
      setSettings(value);
      setEdit((kept) => savedConnection(kept, connectionOf(value)));
      toast('Connection saved');
    }
  };
  return (
    <section className="card" data-testid="advanced-connection">
      <h3>Advanced connection</h3>
      {failure !== null && <ErrorLine error={failure} />}
      {settings && stored && shown && (
        <>
          {CONNECTION_KEYS.map((key) => (
            <Fragment key={key}>
              <Field label={CONNECTION_LABELS[key]}>
                <input
                  value={shown[key]}
                  onChange={(e) => {
                    const text = e.target.value;
                    setEdit((kept) => {
                      const from = kept ?? connectionEditOf(stored);
                      return { ...from, draft: { ...from.draft, [key]: text } };
                    });
                  }}
                />
              </Field>
              {edit?.stored[key] !== undefined && (
                <div className="notice" data-testid={`connection-changed-${key}`}>
                  <p>
                    {CONNECTION_LABELS[key]} was changed in {settings.configPath} while you edited it: <code>{edit.stored[key]}</code>. Your value stays in the
                    field, and Save stores it over this.
                  </p>
                  <button onClick={() => setEdit((kept) => withStoredConnection(kept && { ...kept, draft: { ...kept.draft, [key]: kept.base[key] } }, connectionOf(settings)))}>
                    Use the stored value
                  </button>
                </div>
              )}
            </Fragment>
          ))}
          <p className="muted">
            API key: {settings.apiKeyConfigured ? `configured (${settings.apiKeyFingerprint ?? 'fingerprint unknown'})` : 'not configured'} · OpenRouter key:{' '}
            {settings.openrouterApiKeyConfigured ? 'configured' : 'not configured'} · {settings.configPath}
          </p>
          <div className="actions">
            <button onClick={() => void save()}>Save</button>
          </div>
        </>
      )}
    </section>
  );
}

function About() {
  const [instance] = useLoad(() => bridge.desktop.getInstanceDiagnostics(), []);
  const [contracts] = useLoad(() => direct.runtimeContracts(), []);
  const [update] = useLoad(() => (isRegistered('update_status') ? bridge.updates.status() : Promise.resolve(null)), []);
  const guard = useToastGuard();
  return (
    <>
      <section className="card">
        <h3>Orvex</h3>
        <Loaded load={instance}>
          {(i) => (
            <dl className="facts">
              <div>
                <dt>Version</dt>
                <dd data-testid="about-version">{i.appVersion}</dd>
              </div>
              <div>
                <dt>Instance</dt>
                <dd>{i.name ?? 'canonical'}</dd>
              </div>
              <div>
                <dt>Build</dt>
                <dd>{i.buildRevision}</dd>
              </div>
              <div>
                <dt>Data</dt>
                <dd>{i.dataRoot}</dd>
              </div>
            </dl>
          )}
        </Loaded>
      </section>
      {update.state === 'ready' && update.value && (
        <section className="card" data-testid="update-status">
          <h3>Updates</h3>
          <p className="muted">
            {update.value.updateAvailable ? `Version ${update.value.latestVersion} is available` : 'Orvex is up to date'} · channel {update.value.channel}
          </p>
          {update.value.updateAvailable && (
            <div className="actions">
              <button className="primary" onClick={() => void guard(bridge.updates.openDownload())}>
                Download the update
              </button>
            </div>
          )}
        </section>
      )}
      {contracts.state === 'ready' && (
        <section className="card">
          <h3>Runtimes</h3>
          <table className="table">
            <tbody>
              {contracts.value.map((c) => (
                <tr key={c.runtimeId}>
                  <td>{c.runtimeId}</td>
                  <td>{c.installed ?? 'not installed'}</td>
                  <td className="muted">expects {c.expected}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}
    </>
  );
}
