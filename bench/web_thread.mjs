// The page's thread of a window under WebDriver, for the window benchmarks: the web process among
// the descendants of the WebDriver service (which starts the program), and the processor time its
// main thread (where scripts and layout run) has used.
import { readdirSync, readFileSync } from 'node:fs';

/** The fields of /proc/{pid}/{path}/stat after the command name, and that name. */
function stat(pid, path = '') {
  const text = readFileSync(`/proc/${pid}/${path}stat`, 'utf8');
  const end = text.lastIndexOf(')');
  return { name: text.slice(text.indexOf('(') + 1, end), fields: text.slice(end + 2).split(' ') };
}

/** The web process among the descendants of `ancestor`. */
export function webProcess(ancestor) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { name, fields } = stat(entry);
      parents.set(Number(entry), { name, parent: Number(fields[1]) });
    } catch {
      // Gone meanwhile.
    }
  }
  for (const [pid, { name }] of parents) {
    if (!name.startsWith('WebKitWebProces')) continue;
    for (let at = parents.get(pid).parent; at; at = parents.get(at)?.parent) if (at === ancestor) return pid;
  }
  throw new Error('no web process found');
}

/** Milliseconds of processor time that the main thread of `pid` has used (at 100 clock ticks a second). */
export function mainThreadMs(pid) {
  const { fields } = stat(pid, `task/${pid}/`);
  return (Number(fields[11]) + Number(fields[12])) * 10;
}
