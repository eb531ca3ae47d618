import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AppEvent } from '../generated/commands';
import { Conversations, type AgentPort } from './conversations';
import type { QueuedPrompt, UnsentPrompt } from './preferences';
import { agentNotification } from './routing';
import { FIRST_ACTIVITY_MS } from './watchdogs';

let sequence = 0;
const event = (kind: string, payload: unknown = {}): AppEvent =>
  ({ schemaVersion: 'v1', sequence: ++sequence, sessionSequence: sequence, eventId: `e${sequence}`, sessionId: 's', source: 'codex', kind, payload, createdAt: 't' }) as AppEvent;

function setup(agent: Partial<AgentPort> = {}, enterAction: 'steer' | 'enqueue' = 'enqueue') {
  let queue: QueuedPrompt[] = [];
  let ids = 0;
  const port: AgentPort = {
    send: vi.fn(async () => ({ accepted: true })),
    steer: vi.fn(async () => null),
    interrupt: vi.fn(async () => null),
    resolveApproval: vi.fn(async () => null),
    compact: vi.fn(async () => null),
    close: vi.fn(async () => null),
    ...agent,
  };
  const report = vi.fn();
  const reauth = vi.fn();
  const store = new Conversations({
    reader: { tail: async () => [], before: async () => [] },
    agent: port,
    report,
    queue: () => queue,
    setQueue: (q) => (queue = q),
    enterAction: () => enterAction,
    newId: () => `id${++ids}`,
    onReauthRequired: reauth,
  });
  const live = (e: AppEvent) => store.notify(agentNotification(e)!, e);
  return { store, port, report, reauth, live, queue: () => queue };
}

/** The options a store was made with, for another store over the same port. */
const options = (store: Conversations) => (store as unknown as { options: ConstructorParameters<typeof Conversations>[0] }).options;

describe('conversations', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('queues a prompt written during a turn and sends it when the turn completes', async () => {
    const { store, port, live, queue } = setup();
    await store.open('s');
    await store.send('s', 'first');
    live(event('turn/started'));
    await store.submit('s', 'second');
    expect(queue().map((q) => q.text)).toEqual(['second']);
    expect(port.send).toHaveBeenCalledTimes(1);
    live(event('turn/completed'));
    await vi.waitFor(() => expect(port.send).toHaveBeenCalledTimes(2));
    expect(port.send).toHaveBeenLastCalledWith('s', 'second', expect.any(String), []);
    await vi.waitFor(() => expect(queue()).toEqual([]));
  });

  it('steers instead of queueing when Enter is set to steer, and promotes a queued prompt', async () => {
    const { store, port, live, queue } = setup({}, 'steer');
    await store.open('s');
    await store.send('s', 'first');
    live(event('turn/started'));
    await store.submit('s', 'faster please');
    expect(port.steer).toHaveBeenCalledWith('s', 'faster please');
    await store.promote({ id: 'q', conversationId: 's', text: 'queued' });
    expect(port.steer).toHaveBeenLastCalledWith('s', 'queued');
    expect(queue()).toEqual([]);
  });

  it('sends images beside the prompt, through the queue (never as a steer) and a retry, and shows them', async () => {
    const shots = ['/w/a.png', '/w/b.jpg'];
    const { store, port, live, queue } = setup({}, 'steer');
    await store.open('s');
    await store.submit('s', 'what is wrong here?', shots);
    expect(port.send).toHaveBeenLastCalledWith('s', 'what is wrong here?', 'id1', shots);
    expect(store.get('s')?.items.at(-1)).toMatchObject({ kind: 'user', text: 'what is wrong here?', images: shots });
    // The journaled prompt keeps them after a reload.
    live(event('message.created', { messageId: 'id1', role: 'user', content: 'what is wrong here?', images: shots }));
    expect(store.get('s')?.items.filter((i) => i.kind === 'user')).toEqual([{ kind: 'user', id: 'id1', text: 'what is wrong here?', images: shots }]);

    live(event('turn/started'));
    await store.submit('s', 'and this one', ['/w/c.png']);
    expect(port.steer).not.toHaveBeenCalled();
    expect(queue()).toEqual([{ id: 'id2', conversationId: 's', text: 'and this one', images: ['/w/c.png'] }]);
    live(event('turn/completed'));
    await vi.waitFor(() => expect(port.send).toHaveBeenLastCalledWith('s', 'and this one', expect.any(String), ['/w/c.png']));

    const refused = setup({ send: vi.fn(async () => Promise.reject({ code: 'codex_turn_start_failed', message: 'Image /x.png lies outside', detail: '' })) });
    await refused.store.open('s');
    await refused.store.send('s', 'look', ['/x.png']);
    expect(refused.store.get('s')).toMatchObject({ retryText: 'look', retryImages: ['/x.png'] });
  });

  it('interrupts, fails and reports a turn with no first activity; activity keeps it alive', async () => {
    const { store, port, report } = setup();
    await store.open('s');
    await store.send('s', 'hello');
    vi.advanceTimersByTime(FIRST_ACTIVITY_MS);
    await vi.waitFor(() => expect(port.interrupt).toHaveBeenCalledWith('s'));
    expect(store.get('s')?.status).toBe('failed');
    expect(store.get('s')?.items.at(-1)).toMatchObject({ kind: 'notice', text: 'This task did not begin producing activity. Check your ChatGPT connection and retry.' });
    expect(report).toHaveBeenCalledWith(expect.objectContaining({ code: 'provider_disconnected', event: 'provider.first_activity.timeout', component: 'renderer', sessionId: 's' }));

    const other = setup();
    await other.store.open('s');
    await other.store.send('s', 'hello');
    other.live(event('turn/started'));
    other.live(event('item/agentMessage/delta', { itemId: 'm', delta: 'hi' }));
    vi.advanceTimersByTime(FIRST_ACTIVITY_MS * 2);
    expect(other.port.interrupt).not.toHaveBeenCalled();
  });

  it('sends nothing and shows nothing when a readiness check fails', async () => {
    const { store, port } = setup();
    const checked = new Conversations({ ...(store as unknown as { options: ConstructorParameters<typeof Conversations>[0] }).options, ready: async () => false });
    await checked.open('s');
    expect(await checked.send('s', 'hello')).toBe(false);
    expect(port.send).not.toHaveBeenCalled();
    expect(checked.get('s')?.items).toEqual([]);
  });

  it('offers a refused send for retry and leaves the queue alone; nothing started, so nothing reads interrupted', async () => {
    const { store, port, queue, report } = setup({ send: vi.fn(async () => Promise.reject({ code: 'codex_unavailable', message: 'agent missing', detail: 'spawn: ENOENT' })) });
    await store.open('s');
    expect(await store.send('s', 'hello')).toBe(false);
    const c = store.get('s')!;
    expect(c.status).toBe('idle');
    expect(c.retryText).toBe('hello');
    // The words for the user; the code and the detail go to the diagnostics.
    expect(c.items.at(-1)).toMatchObject({ kind: 'notice', text: 'agent missing' });
    expect(c.items.find((i) => i.kind === 'user')).toMatchObject({ text: 'hello', unsent: true, pending: false });
    expect(report).toHaveBeenCalledWith(expect.objectContaining({ code: 'codex_unavailable', message: 'agent missing', sessionId: 's', details: { detail: 'spawn: ENOENT' } }));
    expect(port.send).toHaveBeenCalledTimes(1);
    expect(queue()).toEqual([]);
  });

  it('keeps a refused prompt across a restart and forgets it once a send goes through', async () => {
    let kept: UnsentPrompt[] = [];
    const keep = (sessionId: string, prompt: Omit<UnsentPrompt, 'title'> | null) => {
      kept = kept.filter((u) => u.conversationId !== sessionId);
      if (prompt) kept.push({ ...prompt, title: 'Fix the parser' });
    };
    const refusing = setup({ send: vi.fn(async () => Promise.reject({ code: 'codex_provider_unavailable', message: 'resources are missing. Reinstall the app', detail: '' })) });
    const before = new Conversations({ ...options(refusing.store), unsent: () => kept, onUnsent: keep, describeRefusal: () => 'Devure XS 2.1 cannot run on this computer' });
    before.begin('s');
    expect(await before.send('s', 'Fix the parser', ['/w/shot.png'])).toBe(false);
    expect(kept).toEqual([{ id: 'id1', conversationId: 's', title: 'Fix the parser', text: 'Fix the parser', images: ['/w/shot.png'], reason: 'Devure XS 2.1 cannot run on this computer' }]);

    // The page starts again: the conversation opens with its prompt, not sent, and why; they stay
    // when older events are read.
    const sending = setup();
    const journal = [event('message.created', { role: 'user', content: 'an earlier prompt', messageId: 'u0' }), ...Array.from({ length: 300 }, () => event('app-server/stderr', { line: 'noise' }))];
    const reader = { tail: async (_id: string, limit: number) => journal.slice(-limit), before: async (_id: string, below: number) => journal.filter((e) => (e.sessionSequence as number) < below) };
    const after = new Conversations({ ...options(sending.store), reader, unsent: () => kept, onUnsent: keep });
    await after.open('s');
    const unsent = [
      { kind: 'user', id: 'id1', text: 'Fix the parser', unsent: true, images: ['/w/shot.png'] },
      { kind: 'notice', id: 'unsent-id1', text: 'Devure XS 2.1 cannot run on this computer', tone: 'error' },
    ];
    expect(after.get('s')!.items).toEqual(unsent);
    await after.loadOlder('s');
    const c = after.get('s')!;
    expect(c.items).toEqual([{ kind: 'user', id: 'u0', text: 'an earlier prompt' }, ...unsent]);
    expect(c).toMatchObject({ status: 'idle', retryText: 'Fix the parser', retryImages: ['/w/shot.png'] });

    // The retry (on another model) goes through: the prompt is sent once and no longer kept.
    expect(await after.send('s', c.retryText!, c.retryImages)).toBe(true);
    expect(after.get('s')!.items.map((i) => i.kind)).toEqual(['user', 'user']);
    expect(kept).toEqual([]);
  });

  it('compacts at once when idle, after the running response otherwise, and never without a conversation', async () => {
    const { store, port, live } = setup();
    await expect(store.compact(null)).rejects.toThrow('Context compaction requires an active Codex conversation');
    await store.open('s');
    expect(await store.compact('s')).toBeNull();
    expect(port.compact).toHaveBeenCalledTimes(1);
    await store.send('s', 'work');
    live(event('turn/started'));
    expect(await store.compact('s')).toBe('Compaction queued for after the current response');
    expect(port.compact).toHaveBeenCalledTimes(1);
    live(event('turn/interrupted'));
    expect(port.compact).toHaveBeenCalledTimes(2);
  });

  it('resolves approvals with the decision of the control and refuses one without an id', async () => {
    const { store, port } = setup();
    await store.resolve('s', { kind: 'approve', approvalId: 'a1', decision: 'always' });
    expect(port.resolveApproval).toHaveBeenCalledWith('s', 'a1', 'always');
    await expect(store.resolve('s', { kind: 'reject' })).rejects.toThrow('Approval id is missing');
  });

  it('shows the restore failure of a transcript that cannot be read', async () => {
    const { store } = setup();
    const broken = new Conversations({
      ...(store as unknown as { options: ConstructorParameters<typeof Conversations>[0] }).options,
      reader: { tail: async () => Promise.reject('database is locked'), before: async () => [] },
    });
    await broken.open('s');
    expect(broken.get('s')?.loadError).toBe('This conversation could not be restored: database is locked');
  });

  it('takes a live event at the same cost with 1,000 and with 100,000 events loaded, and tells its listeners once a frame', async () => {
    const { store } = setup();
    /** After a conversation of `loaded` events (an answer cut off, so that all of them are read) opened: what taking live events touched. */
    const takeLive = async (loaded: number) => {
      let reads = 0;
      const counted = (e: AppEvent) => new Proxy(e, { get: (target, key, receiver) => ((reads += 1), Reflect.get(target, key, receiver)) });
      const plain = [
        event('message.created', { role: 'user', content: 'a long one', messageId: 'u1' }),
        event('turn/started'),
        event('item/started', { item: { type: 'agentMessage', id: 'a' } }),
        ...Array.from({ length: loaded - 3 }, () => event('item/agentMessage/delta', { itemId: 'a', delta: 'x' })),
      ];
      const first = plain[0].sessionSequence as number;
      const all = plain.map(counted);
      const frames: Array<() => void> = [];
      const reading = new Conversations({
        ...options(store),
        reader: {
          tail: async (_id, limit) => all.slice(-limit),
          before: async (_id, beforeSequence, limit) => all.slice(Math.max(0, beforeSequence - first - limit), Math.max(0, beforeSequence - first)),
        },
        frame: (run) => frames.push(run),
      });
      await reading.open('s');
      const told = vi.fn();
      reading.subscribe(told);
      const events = reading.get('s')!.page.events;
      expect(events.length).toBe(loaded);
      reads = 0;
      for (let i = 0; i < 50; i += 1) {
        const piece = event('item/agentMessage/delta', { itemId: 'a', delta: 'y' });
        reading.notify(agentNotification(piece)!, piece);
      }
      // The events loaded were neither scanned nor copied: the pieces went into the same list.
      const { page, items } = reading.get('s')!;
      expect(page.events).toBe(events);
      expect(events.length).toBe(loaded + 50);
      expect(items).toEqual([{ kind: 'user', id: 'u1', text: 'a long one' }, { kind: 'agent', id: 'a', text: `${'x'.repeat(loaded - 3)}${'y'.repeat(50)}`, done: false }]);
      expect(told).not.toHaveBeenCalled();
      frames.splice(0).forEach((run) => run());
      expect(told).toHaveBeenCalledTimes(1);
      return reads;
    };
    const few = await takeLive(1_000);
    const many = await takeLive(100_000);
    expect(few).toBeLessThan(50);
    expect(many).toBe(few);
  });

  it.each([
    ['opened', false],
    ['scrolled to above a completed exchange', true],
  ])('shows a long cut answer %s as loading, its prompt as soon as it is found, then all of it', async (_name, above) => {
    const { store } = setup();
    const laterItems = above ? [{ kind: 'user', id: 'u2', text: 'a short one' }, { kind: 'agent', id: 'b', text: 'y'.repeat(300), done: true }] : [];
    const all = [
      event('message.created', { role: 'user', content: 'a long one', messageId: 'u1' }),
      event('turn/started'),
      ...Array.from({ length: 30_000 }, () => event('item/agentMessage/delta', { itemId: 'a', delta: 'x' })),
      event('turn/interrupted'),
    ];
    const later = above
      ? [
          event('message.created', { role: 'user', content: 'a short one', messageId: 'u2' }),
          event('turn/started'),
          event('item/started', { item: { type: 'agentMessage', id: 'b', text: '' } }),
          ...Array.from({ length: 300 }, () => event('item/agentMessage/delta', { itemId: 'b', delta: 'y' })),
          event('item/completed', { item: { type: 'agentMessage', id: 'b', text: 'y'.repeat(300) } }),
          event('turn/completed'),
        ]
      : [];
    all.push(...later);
    const first = all[0].sessionSequence as number;
    const gates: Array<() => void> = [];
    const reading = new Conversations({
      ...options(store),
      reader: {
        tail: async (_id, limit) => all.slice(-limit),
        before: async (_id, beforeSequence, limit) => {
          await new Promise<void>((resolve) => gates.push(resolve));
          return all.slice(Math.max(0, beforeSequence - first - limit), Math.max(0, beforeSequence - first));
        },
      },
    });
    /** Lets every read through until `work` is done, looking at the items before each round. */
    const through = async (work: Promise<void>, look: () => void = () => undefined) => {
      let done = false;
      void work.then(() => (done = true));
      while (!done) {
        look();
        gates.splice(0).forEach((open) => open());
        await vi.advanceTimersByTimeAsync(0);
      }
      await work;
    };
    let work = reading.open('s');
    if (above) {
      // Opened inside the completed answer: its prompt is found, the cut answer above is not read.
      await through(work);
      expect(reading.get('s')!.items).toEqual(laterItems);
      // Scrolled to the top: the page before is read first.
      work = reading.loadOlder('s');
      await vi.waitFor(() => expect(gates.length).toBeGreaterThan(0));
      gates.splice(0).forEach((open) => open());
    } else {
      expect(reading.get('s')).toMatchObject({ loading: true, items: [] });
    }
    await vi.waitFor(() => expect(gates.length).toBeGreaterThan(0));
    // The first page read (the tail, or the page before): the answer loads, and so is it shown, with how it ended.
    expect(reading.get('s')!.items).toEqual([
      { kind: 'agent', id: 'a', text: '', done: true, stopped: true, loading: true },
      { kind: 'notice', id: expect.any(String), text: 'The answer was stopped.', tone: 'info' },
      ...laterItems,
    ]);
    const loadingWithPrompt = [
      { kind: 'user', id: 'u1', text: 'a long one' },
      { kind: 'agent', id: 'a', text: '', done: true, stopped: true, loading: true },
      { kind: 'notice', id: expect.any(String), text: 'The answer was stopped.', tone: 'info' },
      ...laterItems,
    ];
    let promptShown = false;
    await through(work, () => {
      const { items } = reading.get('s')!;
      if (items.some((i) => i.kind === 'agent' && i.id === 'a' && !i.loading)) return;
      promptShown ||= JSON.stringify(items[0]) === JSON.stringify(loadingWithPrompt[0]);
      if (promptShown) expect(items).toEqual(loadingWithPrompt);
    });
    expect(promptShown).toBe(true);
    expect(reading.get('s')!.items).toEqual([
      { kind: 'user', id: 'u1', text: 'a long one' },
      { kind: 'agent', id: 'a', text: 'x'.repeat(30_000), done: true, stopped: true },
      { kind: 'notice', id: expect.any(String), text: 'The answer was stopped.', tone: 'info' },
      ...laterItems,
    ]);
  });

  it('loads older events once however often it is asked meanwhile, and keeps the live events that arrived during the load', async () => {
    const { store } = setup();
    const all = [event('message.created', { role: 'user', content: 'the first prompt', messageId: 'u1' }), ...Array.from({ length: 300 }, () => event('app-server/stderr', { line: 'noise' }))];
    let release = () => {};
    const before = vi.fn(async (_id: string, beforeSequence: number) => {
      await new Promise<void>((resolve) => (release = resolve));
      return all.filter((e) => (e.sessionSequence as number) < beforeSequence);
    });
    const reading = new Conversations({ ...options(store), reader: { tail: async (_id, limit) => all.slice(-limit), before } });
    await reading.open('s');
    expect(reading.get('s')?.page.hasOlder).toBe(true);
    const loads = [reading.loadOlder('s'), reading.loadOlder('s')];
    const said = event('message.created', { role: 'user', content: 'said meanwhile', messageId: 'u2' });
    reading.notify(agentNotification(said)!, said);
    await vi.waitFor(() => expect(before).toHaveBeenCalledTimes(1));
    release();
    await Promise.all(loads);
    expect(before).toHaveBeenCalledTimes(1);
    const texts = reading.get('s')!.items.flatMap((i) => (i.kind === 'user' ? [i.text] : []));
    expect(texts).toEqual(['the first prompt', 'said meanwhile']);
    expect(reading.get('s')?.page.hasOlder).toBe(false);
  });

  it('closes an idle conversation on a new approval mode, a running one only when its turn ends', async () => {
    const { store, port, live } = setup();
    expect(await store.applyApprovalMode(null)).toBeNull();
    await store.open('s');
    expect(await store.applyApprovalMode('s')).toBeNull();
    expect(port.close).toHaveBeenCalledTimes(1);
    await store.send('s', 'work');
    live(event('turn/started'));
    expect(await store.applyApprovalMode('s')).toBe('Approval mode will apply after the current turn finishes.');
    expect(port.close).toHaveBeenCalledTimes(1);
    live(event('turn/completed'));
    expect(port.close).toHaveBeenCalledTimes(2);
    live(event('turn/completed'));
    expect(port.close).toHaveBeenCalledTimes(2);
  });

  it('asks for the subscription to be reconnected when a turn needs signing in again', async () => {
    const refused = setup({ send: vi.fn(async () => Promise.reject({ code: 'codex_oauth_reauth_required', message: 'unauthorized', detail: '', sessionId: 's' })) });
    await refused.store.open('s');
    await refused.store.send('s', 'hello');
    expect(refused.store.get('s')?.items.at(-1)).toMatchObject({ kind: 'notice', text: 'Reconnect ChatGPT subscription in Settings → Models' });
    expect(refused.reauth).toHaveBeenCalledTimes(1);

    const failed = setup();
    await failed.store.open('s');
    await failed.store.send('s', 'hello');
    failed.live(event('turn/started'));
    failed.live(event('turn/failed', { code: 'quota', message: 'over' }));
    expect(failed.reauth).not.toHaveBeenCalled();
    failed.live(event('turn/failed', { code: 'codex_oauth_reauth_required', message: 'Reconnect ChatGPT subscription in Settings → Models.' }));
    expect(failed.reauth).toHaveBeenCalledTimes(1);
    expect(failed.store.get('s')?.items.at(-1)).toMatchObject({ kind: 'notice', text: 'Reconnect ChatGPT subscription in Settings → Models.' });
  });
});
