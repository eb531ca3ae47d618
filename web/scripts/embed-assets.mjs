// Turns the page's build output into the C++ source of the compiled-in page table: every file
// compressed as one Brotli stream, the SHA-256 hashes of the scripts for the content security
// policy, and the hashes of each HTML document's own inline scripts.
//
// usage: node embed-assets.mjs <dist folder> <output .cpp>
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: node embed-assets.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [full];
  });
}

const cspHash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// Inline scripts of a document (a <script> without src). Inline styles get no hash: style-src
// allows inline styles, and a hash there would switch that allowance off.
function inlineScripts(html) {
  const found = [];
  const pattern = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(pattern)) {
    if (/\bsrc\s*=/i.test(match[1]) || match[2].length === 0) continue;
    found.push(match[2]);
  }
  return found;
}

const files = walk(distDir)
  .map((full) => ({ key: '/' + path.relative(distDir, full).split(path.sep).join('/'), full }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
if (!files.some((file) => file.key === '/index.html')) {
  console.error(`embed-assets: ${distDir} has no index.html; build the page first`);
  process.exit(1);
}

const cString = (text) => JSON.stringify(text);
const out = [];
out.push('// Generated from the page build output by web/scripts/embed-assets.mjs. Do not edit.');
out.push('#include "app/page_assets.h"', '', 'namespace {', '', 'using orvex::shell::CspHash;', '');

const fileEntries = [];
const scriptHashes = [];
const documentEntries = [];
let compressedTotal = 0;
files.forEach(({ key, full }, index) => {
  const bytes = readFileSync(full);
  const compressed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  compressedTotal += compressed.length;
  const lines = [];
  for (let i = 0; i < compressed.length; i += 24) {
    lines.push(Array.from(compressed.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(','));
  }
  out.push(`const unsigned char file_${index}[] = {`, lines.join(',\n'), '};');
  fileEntries.push(
    `  {${cString(key)}, {reinterpret_cast<const char*>(file_${index}), sizeof file_${index}}},`,
  );
  if (/\.m?js$/.test(key)) scriptHashes.push(cspHash(bytes));
  if (key.endsWith('.html')) {
    const own = inlineScripts(bytes.toString('utf8')).map(cspHash);
    if (own.length > 0) {
      out.push(`const CspHash document_${index}[] = {`);
      for (const hash of own) out.push(`  {CspHash::Kind::Script, ${cString(hash)}},`);
      out.push('};');
    }
    const span = own.length > 0 ? `document_${index}` : '{}';
    documentEntries.push(`  {${cString(key)}, ${span}},`);
  }
});

out.push('', 'const orvex::shell::PageFile files[] = {', ...fileEntries, '};', '');
if (scriptHashes.length > 0) {
  out.push('const CspHash script_hashes[] = {');
  for (const hash of scriptHashes) out.push(`  {CspHash::Kind::Script, ${cString(hash)}},`);
  out.push('};');
}
out.push('const orvex::shell::DocumentHashes documents[] = {', ...documentEntries, '};', '');
out.push('}  // namespace', '', 'namespace orvex::app {', '');
out.push(`// ${files.length} files, ${compressedTotal} compressed bytes, ${scriptHashes.length} script hashes.`);
out.push('const shell::PageAssetTable& embedded_page() {');
out.push(
  `  static const shell::PageAssetTable table(files, ${scriptHashes.length > 0 ? 'script_hashes' : '{}'}, documents);`,
);
out.push('  return table;', '}', '', '}  // namespace orvex::app', '');

const text = out.join('\n');
mkdirSync(path.dirname(outFile), { recursive: true });
// Rewriting an unchanged table would only make the build recompile it.
if (!existsSync(outFile) || readFileSync(outFile, 'utf8') !== text) writeFileSync(outFile, text);
console.log(`embed-assets: ${files.length} files, ${compressedTotal} compressed bytes, ${scriptHashes.length} script hashes`);
