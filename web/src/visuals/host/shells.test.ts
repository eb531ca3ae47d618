import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { isRenderedVisual } from '../visualsModel';
import { shellImporter } from './shells';
import { catalogRows } from './TraceCatalogShell';

/** The ids of the templates the application ships (every template.json under visuals/families). */
function shippedTemplates(): string[] {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../visuals/families');
  const ids: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (name === 'template.json') ids.push((JSON.parse(readFileSync(full, 'utf8')) as { id: string }).id);
    }
  };
  walk(root);
  return ids.sort();
}

describe('template shells', () => {
  it('draw every template the application ships, unless the application draws it', async () => {
    const shipped = shippedTemplates();
    expect(shipped.length).toBeGreaterThan(0);
    const undrawn = shipped.filter((id) => !id.startsWith('optimizer.') && !isRenderedVisual({ templateId: id }) && !shellImporter(id));
    expect(undrawn).toEqual([]);
    for (const id of shipped.filter((t) => shellImporter(t))) {
      const module = await shellImporter(id)!();
      expect(module.Shell ?? module.default).toBeTypeOf('function');
    }
  });

  it('read the catalog rows a result slot carries inline', () => {
    expect(catalogRows({ traces: [{ title: 'First', digest: 'sha256:a', reward: 0.5 }, { id: 't2' }, 'stray'] })).toEqual([
      { title: 'First', digest: 'sha256:a', reward: 0.5 },
      { title: 't2', digest: null, reward: null },
    ]);
    expect(catalogRows([{ traceDigest: 'sha256:b' }])).toEqual([{ title: 'Trace 1', digest: 'sha256:b', reward: null }]);
    expect(catalogRows(null)).toEqual([]);
  });
});
