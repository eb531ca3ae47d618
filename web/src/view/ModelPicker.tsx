// The model a conversation runs on, with its effort knob: on the landing view for the next
// conversation, in the conversation's bar for the next message.
import { GROUP_LABELS, SPEEDS, TARGETS, type ModelTarget } from '../page/targets';

export interface ModelPickerProps {
  target: ModelTarget;
  onTarget: (id: string) => void;
  effort: string;
  onEffort: (value: string) => void;
  /** The Speed knob, offered for the ChatGPT targets. */
  speed: string;
  onSpeed: (value: string) => void;
}

export function ModelPicker({ target, onTarget, effort, onEffort, speed, onSpeed }: ModelPickerProps) {
  return (
    <>
      <select value={target.id} onChange={(e) => onTarget(e.target.value)} aria-label="Model" data-testid="model-picker">
        {(Object.keys(GROUP_LABELS) as Array<keyof typeof GROUP_LABELS>).map((group) => (
          <optgroup key={group} label={GROUP_LABELS[group]}>
            {TARGETS.filter((t) => t.group === group).map((t) => (
              <option key={t.id} value={t.id}>
                {t.label}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
      <label className="knob">
        {target.effort.label}
        <select value={effort} onChange={(e) => onEffort(e.target.value)}>
          {target.effort.options.map(([value, shown]) => (
            <option key={value} value={value}>
              {shown}
            </option>
          ))}
        </select>
      </label>
      {target.group === 'chatgpt' && (
        <label className="knob">
          Speed
          <select value={speed} onChange={(e) => onSpeed(e.target.value)}>
            {SPEEDS.map(([value, shown]) => (
              <option key={value} value={value}>
                {shown}
              </option>
            ))}
          </select>
        </label>
      )}
    </>
  );
}
