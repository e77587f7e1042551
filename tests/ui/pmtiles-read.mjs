// Reads every tile of a PMTiles archive up to a zoom level with the
// official JavaScript reader (npm package pmtiles), for the tests that hold
// our reader and writers against it. Prints {"<z>/<x>/<y>": "<hex>"} and the
// tile ids of z/x/y as {"ids": {...}}.
//   node pmtiles-read.mjs FILE MAXZOOM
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

const [file, maxZ] = process.argv.slice(2);
const archive = new PMTiles(new NodeFileSource(file));
const tiles = {}, ids = {};
for (let z = 0; z <= Number(maxZ); z++) {
  for (let x = 0; x < 2 ** z; x++) {
    for (let y = 0; y < 2 ** z; y++) {
      ids[`${z}/${x}/${y}`] = zxyToTileId(z, x, y);
      const t = await archive.getZxy(z, x, y);
      if (t) tiles[`${z}/${x}/${y}`] = Buffer.from(t.data).toString('hex');
    }
  }
}
console.log(JSON.stringify({ tiles, ids }));
