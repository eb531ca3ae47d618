// Settings → Inference: the local inference daemon's own settings, one field at a time. A
// rejected change reads the snapshot again so the card never shows a value the daemon refused.
// The fields typed into and not yet applied are kept in the window's drafts: another settings
// tab or view opened meanwhile drops none of them.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import * as commands from '../generated/commands';
import type { DevureSettingsExchange, DevureStatus } from '../generated/commands';
import { useDraft, type DraftSlot } from '../page/drafts';
import { ErrorLine, useGuard } from '../view/common';
import { unwrap } from '../view/services';
import { fieldPatch, settingFields, type SettingField } from './settingsModel';

/** A field typed into: the text, and the stored value the field showed when typing began. */
interface FieldEdit {
  text: string;
  shown: string;
}
type FieldEdits = Record<string, FieldEdit>;

const EDITS: DraftSlot<FieldEdits | null> = {
  key: 'inference:settings',
  empty: null,
  unsaved: (edits) => edits !== null && Object.values(edits).some((e) => e.text !== e.shown),
  label: 'Local inference server settings not yet applied',
};

const shownValue = (field: SettingField) => (field.value === null ? '' : String(field.value));

/** The edits without a field's text once it is done with (typed on since, it stays); none left is no draft. */
function without(edits: FieldEdits | null, key: string, sent: string): FieldEdits | null {
  if (!edits || edits[key]?.text !== sent) return edits;
  const { [key]: _, ...rest } = edits;
  return Object.keys(rest).length > 0 ? rest : null;
}

export function InferenceSettings() {
  const [exchange, setExchange] = useState<DevureSettingsExchange | null>(null);
  const [status, setStatus] = useState<DevureStatus | null>(null);
  const [edits, setEdits] = useDraft(EDITS);
  const [error, guard] = useGuard();
  const [fieldError, setFieldError] = useState<string | null>(null);
  // Fields whose change is on its way: Enter and the blur that follows send it once.
  const sending = useRef(new Set<string>());

  const read = useCallback(async () => {
    const snapshot = await guard(unwrap(commands.devureSettingsSnapshot()));
    if (!snapshot) return;
    setExchange(snapshot);
    if (!snapshot.supported) setStatus((await guard(bridge.devure.getStatus())) ?? null);
  }, [guard]);

  useEffect(() => {
    void read();
  }, [read]);

  const commit = async (field: SettingField) => {
    const input = edits?.[field.key]?.text;
    if (input === undefined || sending.current.has(field.key)) return;
    const patch = fieldPatch(field, input);
    if ('error' in patch) {
      setFieldError(patch.error);
      return;
    }
    setFieldError(null);
    // Only a changed field is sent.
    if (patch.patch[field.key] === field.value) {
      setEdits((kept) => without(kept, field.key, input));
      return;
    }
    sending.current.add(field.key);
    const answer = await guard(unwrap(commands.devureSettingsUpdate(patch.patch))).finally(() => sending.current.delete(field.key));
    // Applied or refused, the field shows what the daemon holds; other fields keep their text.
    setEdits((kept) => without(kept, field.key, input));
    if (answer) setExchange(answer);
    else await read();
  };

  return (
    <section className="card" data-testid="inference-card">
      <h3>Local inference server</h3>
      <ErrorLine error={error} />
      {fieldError && <p className="failure">{fieldError}</p>}
      {exchange && !exchange.supported && (
        <p className="muted" data-testid="inference-unsupported">
          This local inference server does not take settings.{status?.detail ? ` ${status.detail}` : ''}
          {status?.baseUrl ? ` (${status.baseUrl})` : ''}
        </p>
      )}
      {exchange?.supported && (
        <dl className="facts">
          {settingFields(exchange.body).map((field) => (
            <div key={field.key}>
              <dt>{field.key}</dt>
              <dd>
                <input
                  value={edits?.[field.key]?.text ?? shownValue(field)}
                  onChange={(e) => {
                    const text = e.target.value;
                    setEdits((kept) => ({ ...kept, [field.key]: { shown: kept?.[field.key]?.shown ?? shownValue(field), text } }));
                  }}
                  onBlur={() => void commit(field)}
                  onKeyDown={(e) => e.key === 'Enter' && void commit(field)}
                />
              </dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}
