// The memory a group of processes holds between them: the number of distinct physical pages
// resident in any of them. This is what their summed PSS would be if no other process mapped the
// same libraries; unlike PSS it does not fall when other programs on the machine (another WebKit
// application, a WebDriver, the X server's GL driver) happen to share those pages, so two
// measurements taken at different times compare. Reading page frame numbers needs root; without
// them the figure is null.
//
// usage: node bench/resident_pages.mjs pid...   (prints KiB)
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

const PAGE = 4096;

// The address ranges of `pid` that have resident pages, from its smaps.
function residentRanges(pid) {
  const ranges = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const range = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (range) {
      current = { start: parseInt(range[1], 16), end: parseInt(range[2], 16) };
      continue;
    }
    const rss = /^Rss:\s+(\d+)/.exec(line);
    if (rss && current && Number(rss[1]) > 0) ranges.push(current);
  }
  return ranges;
}

export function distinctResidentKiB(pids) {
  const frames = new Set();
  let sawFrame = false;
  const chunkPages = 65536;
  const buffer = Buffer.alloc(chunkPages * 8);
  for (const pid of pids) {
    let ranges;
    let fd;
    try {
      ranges = residentRanges(pid);
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // the process has ended
    }
    try {
      for (const { start, end } of ranges) {
        for (let page = start / PAGE; page < end / PAGE; page += chunkPages) {
          const count = Math.min(chunkPages, end / PAGE - page);
          const read = readSync(fd, buffer, 0, count * 8, page * 8);
          for (let offset = 0; offset + 8 <= read; offset += 8) {
            const high = buffer.readUInt32LE(offset + 4);
            if ((high & 0x80000000) === 0) continue; // not present
            const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(offset);
            if (frame === 0) continue;
            sawFrame = true;
            frames.add(frame);
          }
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  return sawFrame ? (frames.size * PAGE) / 1024 : null;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const kib = distinctResidentKiB(process.argv.slice(2).map(Number));
  console.log(kib === null ? 'unknown' : String(kib));
}
