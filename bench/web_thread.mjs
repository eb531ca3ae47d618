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

/**
 * Samples a window whose page holds the probe of tests/e2e/answers.mjs while an answer streams in:
 * each call answers the longest heartbeat gap since the call before (and starts the next count),
 * whether the answer is shown whole (`shownAt`), how much of the newest answer is drawn, and the
 * share of the time since that the page's thread (of web process `web`) was busy, with a line
 * saying these three.
 */
export function answerSampler(driver, web) {
  let busy = { at: Date.now(), ms: mainThreadMs(web) };
  return async () => {
    const sample = await driver.executeScript(`
      const p = window.__probe;
      const sample = { worst: p.worst, worstAt: p.worstAt, shownAt: p.shownAt };
      p.worst = 0;
      const answers = document.querySelectorAll('[data-testid="agent-message"] .markdown');
      sample.drawn = answers.length > 0 ? answers[answers.length - 1].textContent.length : 0;
      return sample;`);
    const now = { at: Date.now(), ms: mainThreadMs(web) };
    const share = Math.round((100 * (now.ms - busy.ms)) / Math.max(1, now.at - busy.at));
    busy = now;
    const at = sample.worstAt === null ? '' : ` (at ${(sample.worstAt / 1000).toFixed(1)} s)`;
    return { ...sample, share, line: `${Math.round(sample.drawn / 1000)} KB ${sample.worst} ms${at} ${share}%` };
  };
}
