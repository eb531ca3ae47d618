// A terminal's output as the page writes it: events from the snapshot and live ones, each
// sequence written once, with the end of the shell (or its failure) as a closing line.

export interface TerminalEventLike {
  terminalId: string;
  sequence: number;
  kind: string;
  dataBase64?: string | null;
  exitCode?: number | null;
  message?: string | null;
}

export type TerminalState = 'running' | 'exited' | 'failed';

function decodeBase64(data: string): Uint8Array {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export class TerminalFeed {
  private seen = new Set<number>();
  state: TerminalState = 'running';
  exitCode: number | null = null;

  constructor(
    readonly terminalId: string,
    private write: (data: Uint8Array | string) => void,
  ) {}

  /** Applies events of this terminal not applied before, in sequence order. */
  apply(events: TerminalEventLike[]): void {
    const fresh = events
      .filter((e) => e.terminalId === this.terminalId && !this.seen.has(e.sequence))
      .sort((a, b) => a.sequence - b.sequence);
    for (const event of fresh) {
      this.seen.add(event.sequence);
      if (event.kind === 'exit') {
        this.state = 'exited';
        this.exitCode = typeof event.exitCode === 'number' ? event.exitCode : null;
        this.write(this.exitCode === null ? '\r\n[process exited]\r\n' : `\r\n[process exited ${this.exitCode}]\r\n`);
      } else if (event.kind === 'error') {
        this.state = 'failed';
        this.write(`\r\n[terminal error: ${event.message ?? ''}]\r\n`);
      } else if (event.dataBase64) {
        this.write(decodeBase64(event.dataBase64));
      }
    }
  }
}

/** The terminal panel's shortcuts: Command or Control + J toggles it, + Shift + T opens a new terminal. */
export function terminalShortcut(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>): 'toggle' | 'new' | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'j' && !event.shiftKey) return 'toggle';
  if (key === 't' && event.shiftKey) return 'new';
  return null;
}
