// Settings → Inference: the local inference daemon's own settings, one field at a time. A
// rejected change reads the snapshot again so the card never shows a value the daemon refused.
import { useCallback, useEffect, useRef, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import * as commands from '../generated/commands';
import type { DevureSettingsExchange, DevureStatus } from '../generated/commands';
import { ErrorLine, useGuard } from '../view/common';
import { unwrap } from '../view/services';
import { fieldPatch, settingFields, type SettingField } from './settingsModel';

export function InferenceSettings() {
  const [exchange, setExchange] = useState<DevureSettingsExchange | null>(null);
  const [status, setStatus] = useState<DevureStatus | null>(null);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [error, guard] = useGuard();
  const [fieldError, setFieldError] = useState<string | null>(null);
  // Fields whose change is on its way: Enter and the blur that follows send it once.
  const sending = useRef(new Set<string>());

  const read = useCallback(async () => {
    const snapshot = await guard(unwrap(commands.devureSettingsSnapshot()));
    if (!snapshot) return;
    setExchange(snapshot);
    setEdits({});
    if (!snapshot.supported) setStatus((await guard(bridge.devure.getStatus())) ?? null);
  }, [guard]);

  useEffect(() => {
    void read();
  }, [read]);

  const commit = async (field: SettingField) => {
    const input = edits[field.key];
    if (input === undefined || sending.current.has(field.key)) return;
    const patch = fieldPatch(field, input);
    if ('error' in patch) {
      setFieldError(patch.error);
      return;
    }
    setFieldError(null);
    // Only a changed field is sent.
    if (patch.patch[field.key] === field.value) {
      setEdits(({ [field.key]: _, ...rest }) => rest);
      return;
    }
    sending.current.add(field.key);
    const answer = await guard(unwrap(commands.devureSettingsUpdate(patch.patch))).finally(() => sending.current.delete(field.key));
    if (answer) {
      setExchange(answer);
      setEdits(({ [field.key]: _, ...rest }) => rest);
    } else {
      await read();
    }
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
                  value={edits[field.key] ?? (field.value === null ? '' : String(field.value))}
                  onChange={(e) => setEdits({ ...edits, [field.key]: e.target.value })}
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
