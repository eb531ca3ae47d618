// The composer of a conversation: the message being written, its images, the slash menu (context
// compaction and the workspace's skills), dictation, and Send or Stop. The message being written
// is kept in the window's drafts under the conversation it is written to, so opening another
// conversation or view and coming back finds it again.
import { useState, type KeyboardEvent } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import { errorText } from '../bridge/errors';
import { addImages, imageRefusal, MAX_IMAGES, type ComposerImage } from '../page/composer';
import { textSlot, useDraft } from '../page/drafts';
import type { ModelTarget } from '../page/targets';
import { DictationButton } from '../voice/DictationButton';
import { appendDictation } from '../voice/dictation';
import { useToast } from './common';

export interface Skill {
  id: string;
  name: string;
  description: string;
}

export interface SlashEntry {
  id: string;
  label: string;
  detail: string;
}

/** The slash menu's entries matching what follows the "/" typed at the start of the draft. */
export function slashEntries(draft: string, skills: Skill[]): SlashEntry[] | null {
  if (!draft.startsWith('/') || /\s/.test(draft)) return null;
  const query = draft.slice(1).toLowerCase();
  const entries: SlashEntry[] = [
    { id: 'compact', label: 'Compact context', detail: 'Summarize the conversation to free context' },
    ...skills.map((skill) => ({ id: `skill:${skill.id}`, label: skill.name, detail: skill.description })),
  ];
  return entries.filter((e) => e.label.toLowerCase().includes(query) || e.id.toLowerCase().includes(query));
}

export interface ComposerProps {
  target: ModelTarget;
  busy: boolean;
  canSend: boolean;
  skills: Skill[];
  /** Sends, queues or steers the message with its images; resolves once it is handed over. */
  onSubmit: (text: string, images: ComposerImage[]) => Promise<void>;
  onCompact: () => void;
  onStop: () => void;
  onVoiceSetup: () => void;
  /** Reports the images waiting to be sent, so a model switch can refuse a model without image input. */
  onImages?: (count: number) => void;
  /** What the message is written to (its conversation): the text is kept under it for the window's life. */
  draftKey?: string;
}

export function Composer({ target, busy, canSend, skills, onSubmit, onCompact, onStop, onVoiceSetup, onImages, draftKey }: ComposerProps) {
  const toast = useToast();
  const kept = useDraft(textSlot(`composer:${draftKey ?? ''}`, 'A message being written to the agent'));
  const own = useState('');
  const [draft, setDraft] = draftKey !== undefined ? kept : own;
  const [images, setImagesState] = useState<ComposerImage[]>([]);
  const [highlight, setHighlight] = useState(0);
  const setImages = (next: ComposerImage[]) => {
    setImagesState(next);
    onImages?.(next.length);
  };

  const menu = slashEntries(draft, skills);
  const submit = () => {
    const text = draft.trim();
    if (!text || !canSend) return;
    const refused = imageRefusal(target, images.length);
    if (refused) return toast(refused, 'error');
    const sent = images;
    setDraft('');
    setImages([]);
    void onSubmit(text, sent).catch((error: unknown) => toast(errorText(error), 'error'));
  };
  const choose = (entry: SlashEntry) => {
    setHighlight(0);
    if (entry.id === 'compact') {
      setDraft('');
      onCompact();
    } else {
      setDraft(`/${entry.label} `);
    }
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (menu && menu.length > 0) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        setHighlight((h) => (h + (event.key === 'ArrowDown' ? 1 : menu.length - 1)) % menu.length);
        return;
      }
      if (event.key === 'Enter' && !event.shiftKey) {
        event.preventDefault();
        choose(menu[Math.min(highlight, menu.length - 1)]);
        return;
      }
      if (event.key === 'Escape') {
        setDraft('');
        return;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      submit();
    }
  };
  const attach = async () => {
    try {
      const chosen = await bridge.desktop.chooseImageFiles();
      const next = addImages(images, chosen);
      if (images.length + chosen.length > MAX_IMAGES) toast(`At most ${MAX_IMAGES} images go with a message`);
      setImages(next);
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };

  return (
    <div className="composer-box">
      {menu && menu.length > 0 && (
        <ul className="slash-menu" role="listbox" data-testid="slash-menu">
          {menu.map((entry, index) => (
            <li key={entry.id} role="option" aria-selected={index === highlight}>
              <button className={index === highlight ? 'active' : ''} onClick={() => choose(entry)}>
                <strong>{entry.label}</strong> <span className="muted">{entry.detail}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {images.length > 0 && (
        <ul className="composer-images" aria-label="Images to send" data-testid="composer-images">
          {images.map((image) => (
            <li key={image.path} title={image.path}>
              <img src={image.previewUrl} alt={image.name} />
              <button className="icon" aria-label={`Remove ${image.name}`} onClick={() => setImages(images.filter((i) => i.path !== image.path))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="composer">
        <textarea
          value={draft}
          placeholder={canSend ? (busy ? 'Write the next message; Enter queues or steers it' : 'Message the agent — / for commands') : 'The coding agent is not available in this build'}
          disabled={!canSend}
          onChange={(e) => {
            setDraft(e.target.value);
            setHighlight(0);
          }}
          onKeyDown={onKey}
          rows={3}
          data-testid="composer"
        />
        <div className="composer-actions">
          <button
            onClick={() => void attach()}
            disabled={!canSend || !target.images || images.length >= MAX_IMAGES}
            title={target.images ? `Attach images (at most ${MAX_IMAGES})` : `${target.label} does not read images`}
            data-testid="attach-images"
          >
            Images
          </button>
          <DictationButton onText={(text) => setDraft((d) => appendDictation(d, text))} onNeedsSetup={onVoiceSetup} />
          {busy && (
            <button onClick={onStop} data-testid="stop">
              Stop
            </button>
          )}
          <button className="primary" onClick={submit} disabled={!canSend || !draft.trim()} data-testid="send">
            Send
          </button>
        </div>
      </div>
    </div>
  );
}
