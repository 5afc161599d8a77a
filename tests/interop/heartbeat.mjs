// The agents' gossip heartbeat in the compact binary encoding, written out by hand so a js peer
// checks our encoder and we check its bytes: peer_id (u64 LE byte length, UTF-8), timestamp in
// milliseconds (u64 LE), active_sessions (u32 LE), version (u64 LE byte length, UTF-8). Bytes after
// the four fields are ignored, as our decoder does.
export const HEARTBEAT_TOPIC = 'tallowmar/heartbeat/v1'

export function encodeHeartbeat ({ peerId, timestamp, activeSessions, version }) {
  const id = new TextEncoder().encode(peerId)
  const ver = new TextEncoder().encode(version)
  const out = new Uint8Array(8 + id.length + 8 + 4 + 8 + ver.length)
  const dv = new DataView(out.buffer)
  let o = 0
  dv.setBigUint64(o, BigInt(id.length), true); o += 8
  out.set(id, o); o += id.length
  dv.setBigUint64(o, BigInt(timestamp), true); o += 8
  dv.setUint32(o, activeSessions, true); o += 4
  dv.setBigUint64(o, BigInt(ver.length), true); o += 8
  out.set(ver, o)
  return out
}

export function decodeHeartbeat (bytes) {
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  let o = 0
  const need = (n) => { if (o + n > bytes.length) throw new Error('io error: unexpected end of file') }
  const text = () => {
    need(8)
    const n = Number(dv.getBigUint64(o, true)); o += 8
    need(n)
    const s = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(o, o + n)); o += n
    return s
  }
  const peerId = text()
  need(8)
  const timestamp = dv.getBigUint64(o, true); o += 8
  need(4)
  const activeSessions = dv.getUint32(o, true); o += 4
  const version = text()
  return { peerId, timestamp, activeSessions, version, length: o }
}
