// Evaluation runs as the window suites and the pace bench follow them: the stand-in evaluation
// module set up under a data root, an in-page watch of the run open in the Optimizers view (what
// its detail shows, and when), and when the application stored each line the runtime wrote, read
// from the database afterwards.
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { FAKE_OPTIMIZER_RUNTIME } from './fakes.mjs';

export const EVAL_RECIPE = 'eval.fixture.policy-smoke.v1';

/** Whether `pid` is a live process (a zombie waiting for its parent counts as ended). */
export function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !['Z', 'X'].includes(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return false;
  }
}

/** The first truthy value of `condition`, asked every 50 ms; past `ms` it throws with `what`. */
export async function waitUntil(condition, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} (waited ${ms} ms)`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * The stand-in evaluation module for the application on `data` (the interpreter a shim in
 * `scratch`) with one candidate set, `candidateSet`. Returns {home, scenario(plan), folder(id),
 * written(id)}: scenario writes the module's scenario file, folder is a run's folder, written the
 * lines the runtime says it wrote there (WRITTEN), in order.
 */
export function evalRuntime(data, scratch, candidateSet) {
  const python = path.join(scratch, 'python3');
  writeFileSync(python, `#!/bin/sh\nPYTHONPATH='${FAKE_OPTIMIZER_RUNTIME}' exec python3 "$@"\n`);
  chmodSync(python, 0o755);
  const home = path.join(data, 'optimizers', 'eval');
  mkdirSync(path.join(home, 'candidates', candidateSet), { recursive: true });
  writeFileSync(path.join(data, 'optimizers', 'eval.toml'), `[runtime]\npython = '${python}'\n`);
  writeFileSync(
    path.join(home, 'candidates', candidateSet, 'candidate_set.json'),
    JSON.stringify({ id: candidateSet, baseline_id: 'cand_a', candidates: [{ id: 'cand_a', label: 'a' }] }),
  );
  const folder = (id) => path.join(home, 'runs', id);
  return {
    home,
    scenario: (plan) => writeFileSync(path.join(home, 'fake_eval_scenario.json'), JSON.stringify(plan)),
    folder,
    written: (id) => {
      const file = path.join(folder(id), 'WRITTEN');
      if (!existsSync(file)) return [];
      // Read while the runtime writes: a last line not yet ended is not yet written.
      const lines = readFileSync(file, 'utf8').split('\n');
      lines.pop();
      return lines.filter(Boolean).map((line) => JSON.parse(line));
    },
  };
}

/**
 * Starts watching the run detail of the Optimizers view in the page: every change of what it
 * shows is noted with the page's clock (wall time in ms), the status and the events it counts,
 * and a click on its Cancel is noted when it is made. readRunWatch gives back what was noted.
 */
export function watchRunDetail(driver) {
  return driver.executeScript(`
    const watch = { shown: [], cancelClicked: null };
    window.__orvexRunWatch = watch;
    const note = () => {
      const detail = document.querySelector('[data-testid="optimizer-run-detail"]');
      if (!detail) return;
      const status = detail.querySelector('[data-testid="optimizer-detail-status"]')?.dataset.status ?? null;
      let events = null;
      for (const term of detail.querySelectorAll('dt')) {
        if (term.textContent === 'Events') events = Number(term.nextElementSibling.textContent.replace(/,/g, ''));
      }
      const last = watch.shown[watch.shown.length - 1];
      if (last && last.status === status && last.events === events) return;
      watch.shown.push({ at: Date.now(), status, events });
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    document.addEventListener('click', (event) => {
      if (event.target.closest?.('[data-testid="optimizer-run-cancel"]') && watch.cancelClicked === null) watch.cancelClicked = Date.now();
    }, true);
    note();
  `);
}

/** What the watch noted: {shown: [{at, status, events}], cancelClicked}. */
export function readRunWatch(driver) {
  return driver.executeScript('return window.__orvexRunWatch;');
}

/**
 * When the application on `data` stored each event of run `id`: the sequence numbers of the
 * runtime's lines by their own "seq", and the journal's updates of the run (wall time in ms and
 * the cursor and status they tell), in order. Read with the sqlite3 program, which waits out the
 * application's write in progress rather than failing on the lock.
 */
export function storedTimes(data, id) {
  const query = (sql) =>
    execFileSync('sqlite3', ['-readonly', '-cmd', '.timeout 30000', '-separator', '\t', path.join(data, 'orvex.sqlite3'), sql], { encoding: 'utf8', maxBuffer: 1 << 28 })
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split('\t'));
  const quoted = `'${id.replace(/'/g, "''")}'`;
  const lines = new Map();
  for (const [eventId, sequence] of query(`SELECT event_id, sequence_number FROM optimizer_events WHERE optimizer_run_id = ${quoted} AND event_id LIKE ${quoted} || ':eval:%'`)) {
    lines.set(Number(eventId.slice(id.length + ':eval:'.length)), Number(sequence));
  }
  const updates = query(
    `SELECT created_at, json_extract(payload_json, '$.cursorSeq'), json_extract(payload_json, '$.status') FROM events ` +
      `WHERE kind = 'optimizer.run.updated' AND json_extract(payload_json, '$.optimizerRunId') = ${quoted} ORDER BY sequence`,
  ).map(([at, cursor, status]) => ({ at: Date.parse(at), cursor: Number(cursor), status }));
  return { lines, updates };
}

/**
 * For each line the runtime wrote (`written`, with "seq" and "written_at" in seconds), when it was
 * first reached by `marks` (ascending times, each with the cursor then stored or shown), given the
 * line's sequence number in the run (`sequenceOf`); the greatest lag, and when it came (seconds
 * after the first line). Lines never reached count from `end`.
 */
export function greatestLag(written, marks, sequenceOf, end = Date.now()) {
  let worst = { lag: 0, at: 0, seq: null, missing: 0 };
  let mark = 0;
  const first = written.length ? written[0].written_at * 1000 : 0;
  for (const line of written) {
    const sequence = sequenceOf(line.seq);
    while (mark < marks.length && !(marks[mark].cursor >= sequence)) mark += 1;
    const reached = sequence === undefined || mark >= marks.length ? null : marks[mark].at;
    if (reached === null) worst.missing += 1;
    const lag = (reached ?? end) - line.written_at * 1000;
    if (lag > worst.lag) worst = { ...worst, lag, at: (line.written_at * 1000 - first) / 1000, seq: line.seq };
  }
  return worst;
}
