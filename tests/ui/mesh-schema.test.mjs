// The mesh radio's hand-written field numbers, held against the published
// Meshtastic protobuf schema (@meshtastic/protobufs): our ToRadio messages
// are decoded with it, and FromRadio messages built with it are decoded by
// our readers (through build/bin/mesh_vectors).
import test from 'node:test';
import assert from 'node:assert';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { create, toBinary, fromBinary } from '@bufbuild/protobuf';
import { Mesh, Portnums } from '@meshtastic/protobufs';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = process.env.FERNHOLD_BINARY ? path.dirname(process.env.FERNHOLD_BINARY) : path.join(here, '../../build/bin');
const vectors = path.join(bin, 'mesh_vectors');
const hex = b => Buffer.from(b).toString('hex');
const unhex = h => new Uint8Array(Buffer.from(h, 'hex'));

test('our ToRadio messages, decoded with the schema', () => {
  const [want, beat, text, waypoint] = execFileSync(vectors, ['write']).toString().trim().split('\n');
  const w = fromBinary(Mesh.ToRadioSchema, unhex(want));
  assert.strictEqual(w.payloadVariant.case, 'wantConfigId');
  assert.strictEqual(w.payloadVariant.value, 123456);
  assert.strictEqual(fromBinary(Mesh.ToRadioSchema, unhex(beat)).payloadVariant.case, 'heartbeat');

  const t = fromBinary(Mesh.ToRadioSchema, unhex(text)).payloadVariant;
  assert.strictEqual(t.case, 'packet');
  assert.strictEqual(t.value.to, 0xFFFFFFFF);
  assert.strictEqual(t.value.channel, 2);
  assert.strictEqual(t.value.id, 0x12345);
  assert.strictEqual(t.value.wantAck, true);
  assert.strictEqual(t.value.payloadVariant.case, 'decoded');
  assert.strictEqual(t.value.payloadVariant.value.portnum, Portnums.PortNum.TEXT_MESSAGE_APP);
  assert.strictEqual(Buffer.from(t.value.payloadVariant.value.payload).toString(), 'water at the hall');

  const p = fromBinary(Mesh.ToRadioSchema, unhex(waypoint)).payloadVariant.value;
  assert.strictEqual(p.id, 777);
  const data = p.payloadVariant.value;
  assert.strictEqual(data.portnum, Portnums.PortNum.WAYPOINT_APP);
  const wp = fromBinary(Mesh.WaypointSchema, data.payload);
  assert.strictEqual(wp.id, 777);
  assert.strictEqual(wp.latitudeI, 515000000);
  assert.strictEqual(wp.longitudeI, -1234567);
  assert.strictEqual(wp.expire, 1800000000);
  assert.strictEqual(wp.lockedTo, 0x1234);
  assert.strictEqual(wp.name, 'Well');
  assert.strictEqual(wp.description, 'Clean water here');
  assert.strictEqual(wp.icon, 0x1F4A7);
});

function readAll(messages) {
  const input = messages.map(m => hex(toBinary(Mesh.FromRadioSchema, m))).join('\n') + '\n';
  return execFileSync(vectors, ['read'], { input }).toString().trim().split('\n').map(l => JSON.parse(l));
}

test('FromRadio messages built with the schema, read by our readers', () => {
  const packet = (portnum, payload, extra = {}) => create(Mesh.FromRadioSchema, {
    payloadVariant: { case: 'packet', value: create(Mesh.MeshPacketSchema, Object.assign({
      from: 0x99, to: 0xFFFFFFFF, channel: 1, id: 4242, rxTime: 1700000000, rxSnr: 6.25, rxRssi: -97,
      payloadVariant: { case: 'decoded', value: create(Mesh.DataSchema, { portnum, payload }) },
    }, extra)) },
  });
  const position = toBinary(Mesh.PositionSchema, create(Mesh.PositionSchema, {
    latitudeI: 515000000, longitudeI: -1000000, altitude: 35, time: 1700000100, precisionBits: 13,
  }));
  const user = toBinary(Mesh.UserSchema, create(Mesh.UserSchema, { longName: 'Hill\tFarm', shortName: 'HF' }));
  const waypoint = toBinary(Mesh.WaypointSchema, create(Mesh.WaypointSchema, {
    id: 5, latitudeI: -335000000, longitudeI: 1510000000, expire: 1800000000, name: 'Well', description: 'Deep', icon: 0x1F4A7,
  }));
  const got = readAll([
    create(Mesh.FromRadioSchema, { payloadVariant: { case: 'myInfo', value: create(Mesh.MyNodeInfoSchema, { myNodeNum: 0x1234 }) } }),
    create(Mesh.FromRadioSchema, { payloadVariant: { case: 'nodeInfo', value: create(Mesh.NodeInfoSchema, {
      num: 0x77, user: create(Mesh.UserSchema, { longName: 'Base', shortName: 'B' }),
      position: create(Mesh.PositionSchema, { latitudeI: 100000000, longitudeI: 200000000 }), snr: 3.5, lastHeard: 1700000200,
    }) } }),
    create(Mesh.FromRadioSchema, { payloadVariant: { case: 'configCompleteId', value: 5 } }),
    create(Mesh.FromRadioSchema, { payloadVariant: { case: 'rebooted', value: true } }),
    packet(Portnums.PortNum.TEXT_MESSAGE_APP, new TextEncoder().encode(' hello\nthere ')),
    packet(Portnums.PortNum.POSITION_APP, position),
    packet(Portnums.PortNum.NODEINFO_APP, user),
    packet(Portnums.PortNum.WAYPOINT_APP, waypoint),
    packet(0, new Uint8Array(), { payloadVariant: { case: 'encrypted', value: new Uint8Array([1, 2, 3]) } }),
  ]);
  assert.strictEqual(got[0].kind, 3);
  assert.strictEqual(got[0].myNode, 0x1234);
  assert.deepStrictEqual([got[1].kind, got[1].node.from, got[1].node.name, got[1].node.short, got[1].node.posOK, got[1].node.snr, got[1].node.rxTime],
    [4, 0x77, 'Base', 'B', true, 3.5, 1700000200]);
  assert.deepStrictEqual([got[2].kind, got[2].configID], [7, 5]);
  assert.strictEqual(got[3].kind, 8);
  const t = got[4].packet;
  assert.deepStrictEqual([got[4].kind, t.kind, t.text, t.from, t.to, t.channel, t.id, t.rxTime, t.snr, t.rssi],
    [2, 1, 'hello there', 0x99, 0xFFFFFFFF, 1, 4242, 1700000000, 6.25, -97]);
  const pos = got[5].packet;
  assert.deepStrictEqual([pos.kind, pos.lat, pos.lon, pos.alt, pos.when, pos.precision, pos.posOK],
    [3, 51.5, -0.1, 35, 1700000100, 13, true]);
  assert.deepStrictEqual([got[6].packet.kind, got[6].packet.name, got[6].packet.short], [4, 'Hill Farm', 'HF']);
  const wp = got[7].packet;
  assert.deepStrictEqual([wp.kind, wp.waypointID, wp.lat, wp.lon, wp.expire, wp.name, wp.text, wp.icon, wp.posOK],
    [8, 5, -33.5, 151, 1800000000, 'Well', 'Deep', 0x1F4A7, true]);
  assert.deepStrictEqual([got[8].kind, got[8].packet.kind, got[8].packet.from, got[8].packet.id], [2, 0, 0x99, 4242]);
});
