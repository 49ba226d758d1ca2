// Draws the brand logo (app/page/src/lib/components/logo.png, bundled as a page asset): a 255 x 256 RGBA PNG, a rounded tile
// graded from indigo through the brand violet to pink, holding a white shield with a check.
// Plain node, no packages: shapes are signed distances, 4 x 4 supersampled, written as PNG
// (RFC 2083: IHDR, one IDAT of zlib-deflated filter-0 rows, IEND).
// `drawLogo` also renders the same shapes into a square of any size (the desktop icons).
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const W = 255;
const H = 256;
const SS = 4;

const indigo = [79, 70, 229];
const violet = [126, 64, 185];
const pink = [219, 39, 119];

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}
function gradient(t) {
  return t < 0.5 ? mix(indigo, violet, t * 2) : mix(violet, pink, (t - 0.5) * 2);
}
function roundedBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}
function segment(x, y, ax, ay, bx, by) {
  const px = x - ax,
    py = y - ay,
    dx = bx - ax,
    dy = by - ay;
  const h = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - dx * h, py - dy * h);
}
// Shield: flat top with rounded corners, sides curving to a point at the bottom.
function shield(x, y) {
  const cx = W / 2,
    top = 58,
    bottom = 204,
    half = 62;
  if (y < top - 40 || y > bottom + 40) return 40;
  const t = Math.max(0, Math.min(1, (y - top) / (bottom - top)));
  const width = t < 0.45 ? half : half * Math.cos(((t - 0.45) / 0.55) * (Math.PI / 2));
  const dx = Math.abs(x - cx) - width;
  const dyTop = top - y;
  const dyBottom = y - bottom;
  return Math.max(dx, dyTop, dyBottom);
}

// RGBA pixels of an outW x outH image; output pixel p covers logo units p * scale - offsetX.
export function drawLogo(outW, outH, scale = 1, offsetX = 0, ss = SS) {
  const pixels = Buffer.alloc(outW * outH * 4);
  for (let py = 0; py < outH; py++) {
    for (let px = 0; px < outW; px++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = (px + (sx + 0.5) / ss) * scale - offsetX;
          const y = (py + (sy + 0.5) / ss) * scale;
          if (roundedBox(x, y, W / 2, H / 2, W / 2 - 2, H / 2 - 2, 56) > 0) continue;
          let c = gradient(Math.max(0, Math.min(1, (x + y) / (W + H))));
          const inShield = shield(x, y) <= 0;
          const inInner = shield(x, y) <= -14;
          if (inShield && !inInner) c = [255, 255, 255];
          if (inInner) c = mix(c, [255, 255, 255], 0.16);
          const check = Math.min(segment(x, y, 98, 130, 120, 153), segment(x, y, 120, 153, 160, 108));
          if (check <= 9) c = [255, 255, 255];
          r += c[0];
          g += c[1];
          b += c[2];
          a += 1;
        }
      }
      const n = ss * ss;
      const o = (py * outW + px) * 4;
      if (a > 0) {
        pixels[o] = Math.round(r / a);
        pixels[o + 1] = Math.round(g / a);
        pixels[o + 2] = Math.round(b / a);
      }
      pixels[o + 3] = Math.round((a / n) * 255);
    }
  }
  return pixels;
}

// The logo centred in a size x size square, sampled at least as densely as the page's logo.
export function drawSquareLogo(size) {
  return drawLogo(size, size, H / size, (H - W) / 2, Math.max(SS, Math.ceil((SS * H) / size)));
}

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

export function encodePng(width, height, pixels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type RGBA
  const raw = Buffer.alloc(height * (width * 4 + 1));
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0))
  ]);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const png = encodePng(W, H, drawLogo(W, H));
  const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib', 'components', 'logo.png');
  writeFileSync(out, png);
  console.log(`wrote ${out} (${png.length} bytes)`);
}
