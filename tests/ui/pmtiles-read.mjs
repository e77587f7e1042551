// Reads every tile of a PMTiles archive up to a zoom level with the
// official JavaScript reader (npm package pmtiles), for the tests that hold
// our reader and writers against it. Prints {"<z>/<x>/<y>": "<hex>"} and the
// tile ids of z/x/y as {"ids": {...}}, with the header and metadata as the
// reader sees them. With a list file (one "z/x/y" a line) only those tiles
// are read.
//   node pmtiles-read.mjs FILE MAXZOOM [LIST]
import fs from 'node:fs';
import { PMTiles, zxyToTileId } from 'pmtiles';

class NodeFileSource {
  constructor(path) { this.path = path; this.fd = fs.openSync(path, 'r'); }
  getKey() { return this.path; }
  async getBytes(offset, length) {
    const buf = Buffer.alloc(length);
    const n = fs.readSync(this.fd, buf, 0, length, offset);
    const data = buf.buffer.slice(buf.byteOffset, buf.byteOffset + n);
    return { data };
  }
}

const [file, maxZ, list] = process.argv.slice(2);
const archive = new PMTiles(new NodeFileSource(file));
const tiles = {}, ids = {};
async function read(z, x, y) {
  ids[`${z}/${x}/${y}`] = zxyToTileId(z, x, y);
  const t = await archive.getZxy(z, x, y);
  if (t) tiles[`${z}/${x}/${y}`] = Buffer.from(t.data).toString('hex');
}
if (list) {
  for (const line of fs.readFileSync(list, 'utf8').split('\n')) {
    if (!line) continue;
    const [z, x, y] = line.split('/').map(Number);
    await read(z, x, y);
  }
} else {
  for (let z = 0; z <= Number(maxZ); z++)
    for (let x = 0; x < 2 ** z; x++)
      for (let y = 0; y < 2 ** z; y++) await read(z, x, y);
}
const header = await archive.getHeader();
let metadata = null;
try { metadata = await archive.getMetadata(); } catch (e) { metadata = { error: String(e) }; }
console.log(JSON.stringify({ tiles, ids, header, metadata }));
