// A folder for the real coding agent's homes and workspaces in the window suites. Under the
// temporary folder the agent refuses to set up its sandbox helper and every command it runs
// there fails, and the build folder lies there too when the checkout does, so the folder goes
// under the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). The suite removes it afterwards.
import { mkdirSync, mkdtempSync, realpathSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

function underTemp(folder) {
  const full = path.resolve(folder);
  return [os.tmpdir(), '/tmp'].some((temp) => {
    let real = temp;
    try {
      real = realpathSync(temp);
    } catch {
      // a temporary folder that does not exist holds nothing
    }
    return full === real || full.startsWith(real + path.sep);
  });
}

/** A new folder named after `prefix` under the user's cache folder. */
export function agentFolder(prefix) {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  if (underTemp(cache)) throw new Error(`the cache folder ${cache} lies in the temporary folder, where the agent cannot sandbox its commands`);
  const base = path.join(cache, 'orvex-tests', 'e2e');
  mkdirSync(base, { recursive: true });
  return mkdtempSync(path.join(base, prefix));
}

/** How long one step of the real agent may take on a loaded machine; each wait ends at its event. */
export const AGENT_LIMIT = 180_000;
