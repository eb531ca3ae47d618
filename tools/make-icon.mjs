#!/usr/bin/env node
// Draws the application icon, resources/icon.png: 512 x 512 RGBA. The mark is a ring (an orbit)
// with one bright node on it, white and teal on a deep blue rounded square. Every pixel is
// computed from the shapes' distances with 4 x 4 supersampling, so the edges are smooth and the
// file is the same on every run. Usage: node tools/make-icon.mjs [out.png]
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 512;
const SAMPLES = 4;
const background = [0x1e, 0x2a, 0x44];
const ring = [0xf3, 0xf5, 0xf8];
const node = [0x4f, 0xd1, 0xc5];

// Signed distance to a rounded square centred in the canvas (negative inside).
function roundedSquare(x, y) {
  const half = 232;
  const radius = 104;
  const qx = Math.abs(x - SIZE / 2) - (half - radius);
  const qy = Math.abs(y - SIZE / 2) - (half - radius);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

const ringRadius = 138;
const ringWidth = 40;
const nodeAngle = -Math.PI / 4;
const nodeCentre = [SIZE / 2 + ringRadius * Math.cos(nodeAngle), SIZE / 2 + ringRadius * Math.sin(nodeAngle)];
const nodeRadius = 50;
const nodeHalo = 66; // the square's colour around the node separates it from the ring

function colourAt(x, y) {
  if (roundedSquare(x, y) > 0) return null;
  const fromNode = Math.hypot(x - nodeCentre[0], y - nodeCentre[1]);
  if (fromNode <= nodeRadius) return node;
  if (fromNode <= nodeHalo) return background;
  const fromCentre = Math.hypot(x - SIZE / 2, y - SIZE / 2);
  if (Math.abs(fromCentre - ringRadius) <= ringWidth / 2) return ring;
  return background;
}

const rows = [];
for (let py = 0; py < SIZE; py++) {
  const row = Buffer.alloc(1 + SIZE * 4); // filter byte 0, then RGBA
  for (let px = 0; px < SIZE; px++) {
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const c = colourAt(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES);
        if (!c) continue;
        r += c[0]; g += c[1]; b += c[2]; a += 1;
      }
    }
    const o = 1 + px * 4;
    if (a > 0) {
      row[o] = Math.round(r / a);
      row[o + 1] = Math.round(g / a);
      row[o + 2] = Math.round(b / a);
    }
    row[o + 3] = Math.round((a * 255) / (SAMPLES * SAMPLES));
  }
  rows.push(row);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bits per channel
header[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(process.argv[2] ?? new URL('../resources/icon.png', import.meta.url), png);
