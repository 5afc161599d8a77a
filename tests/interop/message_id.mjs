// The committee gossip message id, written again in JavaScript so a js peer computes what our
// agents do: SipHash-1-3, zero key, over u64 LE payload length ‖ payload ‖ (u64 LE multihash code ‖
// u64 LE digest length ‖ digest of the author), the u64 result written big-endian.
const M = (1n << 64n) - 1n
const rotl = (x, b) => ((x << BigInt(b)) | (x >> BigInt(64 - b))) & M

export function siphash13 (bytes) {
  let v0 = 0x736f6d6570736575n; let v1 = 0x646f72616e646f6dn
  let v2 = 0x6c7967656e657261n; let v3 = 0x7465646279746573n
  const round = () => {
    v0 = (v0 + v1) & M; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & M; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & M; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & M; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
  }
  const n = bytes.length
  const full = n - (n % 8)
  const dv = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  for (let i = 0; i < full; i += 8) {
    const m = dv.getBigUint64(i, true)
    v3 ^= m; round(); v0 ^= m
  }
  let last = BigInt(n & 0xff) << 56n
  for (let i = 0; i < n % 8; i++) last |= BigInt(bytes[full + i]) << BigInt(8 * i)
  v3 ^= last; round(); v0 ^= last
  v2 ^= 0xffn
  round(); round(); round()
  return (v0 ^ v1 ^ v2 ^ v3) & M
}

const le64 = (v) => { const b = new Uint8Array(8); new DataView(b.buffer).setBigUint64(0, BigInt(v), true); return b }

export function committeeMessageId (msg) {
  const parts = [le64(msg.data.length), msg.data]
  if (msg.type === 'signed' && msg.from) {
    const mh = msg.from.toMultihash()
    parts.push(le64(mh.code), le64(mh.digest.length), mh.digest)
  }
  const total = parts.reduce((a, p) => a + p.length, 0)
  const all = new Uint8Array(total)
  let o = 0
  for (const p of parts) { all.set(p, o); o += p.length }
  const out = new Uint8Array(8)
  new DataView(out.buffer).setBigUint64(0, siphash13(all), false)
  return out
}
