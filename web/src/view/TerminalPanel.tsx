// The terminal panel: shells in the workspace, shown with xterm.js. Output arrives as
// "terminal:event" and, on opening, from the terminal's snapshot; each keystroke chunk goes back
// with terminal_write, and the shell learns the panel's size whenever it changes.
import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../bridge/errors';
import { listen } from '../bridge/events';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { TerminalEvent, TerminalInfo } from '../generated/commands';
import { TerminalFeed } from '../page/terminalFeed';
import { ErrorLine, useToastGuard } from './common';

export interface TerminalPanelProps {
  workspaceId: string;
  workspaceRoot: string | null;
  fontFamily: string;
  fontSize: number;
  /** Bumped by the new-terminal shortcut. */
  newRequest: number;
}

export function TerminalPanel({ workspaceId, workspaceRoot, fontFamily, fontSize, newRequest }: TerminalPanelProps) {
  const guard = useToastGuard();
  const [terminals, setTerminals] = useState<TerminalInfo[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [failure, setFailure] = useState<unknown>(null);

  const create = useCallback(async () => {
    if (!workspaceRoot) {
      setFailure('No workspace folder to open a terminal in');
      return;
    }
    try {
      const created = await bridge.terminal.create(workspaceId, workspaceRoot);
      setTerminals((list) => [...list, created]);
      setOpenId(created.id);
    } catch (error) {
      setFailure(error);
    }
  }, [workspaceId, workspaceRoot]);

  useEffect(() => {
    let live = true;
    bridge.terminal.list(workspaceId).then(
      (list) => {
        if (!live) return;
        setTerminals(list);
        if (list.length === 0) void create();
        else setOpenId(list.find((t) => t.status === 'running')?.id ?? list[0].id);
      },
      (error: unknown) => live && setFailure(error),
    );
    return () => {
      live = false;
    };
  }, [workspaceId, create]);

  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void create();
  }, [newRequest, create]);

  const close = async (id: string) => {
    await guard(bridge.terminal.close(id));
    setTerminals((list) => list.filter((t) => t.id !== id));
    setOpenId((current) => (current === id ? null : current));
  };

  return (
    <section className="terminal-panel" data-testid="terminal-panel" aria-label="Terminal">
      <div className="terminal-tabs">
        {terminals.map((t) => (
          <span key={t.id} className={`terminal-tab ${t.id === openId ? 'active' : ''}`}>
            <button onClick={() => setOpenId(t.id)}>{t.title || t.shell}</button>
            <button className="icon" aria-label="Close terminal" onClick={() => void close(t.id)}>
              ×
            </button>
          </span>
        ))}
        <button className="icon" aria-label="New terminal" onClick={() => void create()}>
          +
        </button>
      </div>
      {failure !== null && <ErrorLine error={failure} />}
      {openId && <TerminalView key={openId} terminalId={openId} fontFamily={fontFamily} fontSize={fontSize} />}
    </section>
  );
}

function TerminalView({ terminalId, fontFamily, fontSize }: { terminalId: string; fontFamily: string; fontSize: number }) {
  const host = useRef<HTMLDivElement>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let disposed = false;
    const cleanups: Array<() => void> = [];
    (async () => {
      // xterm.js is loaded with the first terminal, so an idle window does not carry it.
      const [{ Terminal }, { FitAddon }] = await Promise.all([import('@xterm/xterm'), import('@xterm/addon-fit'), import('@xterm/xterm/css/xterm.css')]);
      if (disposed) return;
      const term = new Terminal({ fontFamily, fontSize, cursorBlink: true, scrollback: 5000, convertEol: false });
      const fit = new FitAddon();
      term.loadAddon(fit);
      term.open(element);
      cleanups.push(() => term.dispose());
      const feed = new TerminalFeed(terminalId, (chunk) => term.write(chunk));
      const pending: TerminalEvent[] = [];
      let snapshotApplied = false;
      const unlisten = await listen<TerminalEvent>('terminal:event', ({ payload }) => {
        if (snapshotApplied) feed.apply([payload]);
        else pending.push(payload);
      });
      cleanups.push(() => void unlisten());
      if (disposed) return cleanups.forEach((c) => c());
      const snapshot = await bridge.terminal.snapshot(terminalId, 0);
      feed.apply([...snapshot, ...pending]);
      snapshotApplied = true;
      const data = term.onData((text) => void bridge.terminal.write(terminalId, text).catch((e: unknown) => setFailure(errorText(e))));
      cleanups.push(() => data.dispose());
      let last = '';
      const resize = () => {
        try {
          fit.fit();
        } catch {
          return;
        }
        const size = `${term.cols}x${term.rows}`;
        if (size === last || term.cols < 2 || term.rows < 1) return;
        last = size;
        void bridge.terminal.resize(terminalId, term.cols, term.rows).catch(() => undefined);
      };
      const observer = new ResizeObserver(resize);
      observer.observe(element);
      cleanups.push(() => observer.disconnect());
      resize();
      term.focus();
    })().catch((error: unknown) => !disposed && setFailure(errorText(error)));
    return () => {
      disposed = true;
      cleanups.forEach((c) => c());
    };
  }, [terminalId, fontFamily, fontSize]);

  return (
    <>
      {failure && <ErrorLine error={failure} />}
      <div className="terminal-host" ref={host} data-testid="terminal" data-terminal-id={terminalId} />
    </>
  );
}
