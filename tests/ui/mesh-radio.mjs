// The radio's side of the mesh tests, spoken with the published Meshtastic
// schema. Prints one hex line.
//   node mesh-radio.mjs myinfo NUM
//   node mesh-radio.mjs nodeinfo NUM LONG SHORT LASTHEARD
//   node mesh-radio.mjs config ID
//   node mesh-radio.mjs text FROM TEXT
//   node mesh-radio.mjs position FROM LAT_I LON_I PRECISION
//   node mesh-radio.mjs waypoint FROM ID LAT_I LON_I NAME
//   node mesh-radio.mjs rebooted
//   node mesh-radio.mjs decode HEX        (a ToRadio message, printed as JSON)
import { create, toBinary, fromBinary, toJson } from '@bufbuild/protobuf';
import { Mesh, Portnums } from '@meshtastic/protobufs';

const [what, ...a] = process.argv.slice(2);
const from = v => create(Mesh.FromRadioSchema, { payloadVariant: v });
const packet = (sender, portnum, payload) => from({ case: 'packet', value: create(Mesh.MeshPacketSchema, {
  from: Number(sender), to: 0xFFFFFFFF, id: 77, rxTime: Math.floor(Date.now() / 1000),
  payloadVariant: { case: 'decoded', value: create(Mesh.DataSchema, { portnum, payload }) },
}) });
let msg;
switch (what) {
  case 'myinfo': msg = from({ case: 'myInfo', value: create(Mesh.MyNodeInfoSchema, { myNodeNum: Number(a[0]) }) }); break;
  case 'nodeinfo': msg = from({ case: 'nodeInfo', value: create(Mesh.NodeInfoSchema, {
    num: Number(a[0]), user: create(Mesh.UserSchema, { longName: a[1], shortName: a[2] }), lastHeard: Number(a[3]) }) }); break;
  case 'config': msg = from({ case: 'configCompleteId', value: Number(a[0]) }); break;
  case 'text': msg = packet(a[0], Portnums.PortNum.TEXT_MESSAGE_APP, new TextEncoder().encode(a[1])); break;
  case 'position': msg = packet(a[0], Portnums.PortNum.POSITION_APP, toBinary(Mesh.PositionSchema, create(Mesh.PositionSchema, {
    latitudeI: Number(a[1]), longitudeI: Number(a[2]), precisionBits: Number(a[3]) }))); break;
  case 'waypoint': msg = packet(a[0], Portnums.PortNum.WAYPOINT_APP, toBinary(Mesh.WaypointSchema, create(Mesh.WaypointSchema, {
    id: Number(a[1]), latitudeI: Number(a[2]), longitudeI: Number(a[3]), name: a[4] }))); break;
  case 'rebooted': msg = from({ case: 'rebooted', value: true }); break;
  case 'decode': {
    const m = fromBinary(Mesh.ToRadioSchema, new Uint8Array(Buffer.from(a[0], 'hex')));
    const v = m.payloadVariant;
    const out = { case: v.case };
    if (v.case === 'wantConfigId') out.id = v.value;
    if (v.case === 'packet') {
      const p = v.value, d = p.payloadVariant.value;
      Object.assign(out, { to: p.to, channel: p.channel, id: p.id, wantAck: p.wantAck, portnum: d.portnum });
      if (d.portnum === Portnums.PortNum.TEXT_MESSAGE_APP) out.text = new TextDecoder().decode(d.payload);
      if (d.portnum === Portnums.PortNum.WAYPOINT_APP) out.waypoint = toJson(Mesh.WaypointSchema, fromBinary(Mesh.WaypointSchema, d.payload));
    }
    console.log(JSON.stringify(out));
    process.exit(0);
  }
  default: console.error('unknown: ' + what); process.exit(2);
}
console.log(Buffer.from(toBinary(Mesh.FromRadioSchema, msg)).toString('hex'));
