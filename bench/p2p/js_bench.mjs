// The js-libp2p side of bench/p2p: two js nodes in one process, the same gossip burst and
// connection set-up as the C++ side measures, over TCP (Noise + Yamux) and over QUIC
// (@chainsafe/libp2p-quic), results as one JSON line ("quic_" before the QUIC figures).
import '../../tests/interop/polyfill.mjs'
import { createLibp2p } from '../../tests/interop/node_modules/libp2p/dist/src/index.js'
import { tcp } from '../../tests/interop/node_modules/@libp2p/tcp/dist/src/index.js'
import { noise } from '../../tests/interop/node_modules/@chainsafe/libp2p-noise/dist/src/index.js'
import { yamux } from '../../tests/interop/node_modules/@chainsafe/libp2p-yamux/dist/src/index.js'
import { identify } from '../../tests/interop/node_modules/@libp2p/identify/dist/src/index.js'
import { gossipsub } from '../../tests/interop/node_modules/@chainsafe/libp2p-gossipsub/dist/src/index.js'
import { quic } from '../../tests/interop/node_modules/@chainsafe/libp2p-quic/dist/src/index.js'
import { committeeMessageId } from '../../tests/interop/message_id.mjs'

const N = Number(process.argv[2] ?? 2000)
const SIZE = Number(process.argv[3] ?? 256)
const DIALS = Number(process.argv[4] ?? 20)

const make = (withGossip, overQuic) => createLibp2p({
  addresses: { listen: [overQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0'] },
  connectionManager: { inboundConnectionThreshold: 100000, maxIncomingPendingConnections: 1000 },
  transports: overQuic ? [quic()] : [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: withGossip
    ? { identify: identify(), pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', msgIdFn: committeeMessageId, heartbeatInterval: 200 }) }
    : {}
})

const measure = async (overQuic) => {
  const a = await make(true, overQuic)
  const b = await make(true, overQuic)
  await a.dial(b.getMultiaddrs()[0])
  a.services.pubsub.subscribe('bench')
  b.services.pubsub.subscribe('bench')
  while (!a.services.pubsub.getMeshPeers('bench').length) await new Promise((r) => setTimeout(r, 20))

  const sentAt = new Array(N)
  const lat = []
  let got = 0
  const done = new Promise((resolve) => {
    b.services.pubsub.addEventListener('message', (e) => {
      const i = new DataView(e.detail.data.buffer, e.detail.data.byteOffset).getUint32(0)
      lat.push(Number(process.hrtime.bigint() - sentAt[i]) / 1000)
      if (++got === N) resolve()
    })
  })
  const t0 = process.hrtime.bigint()
  for (let i = 0; i < N; i++) {
    const data = new Uint8Array(SIZE)
    new DataView(data.buffer).setUint32(0, i)
    data[4] = (i * 7) & 0xff
    sentAt[i] = process.hrtime.bigint()
    a.services.pubsub.publish('bench', data).catch(() => {})
  }
  await done
  const secs = Number(process.hrtime.bigint() - t0) / 1e9
  lat.sort((x, y) => x - y)

  // Connection set-up: a fresh node dials the listener each time.
  const listener = await make(false, overQuic)
  const target = listener.getMultiaddrs()[0]
  const setup = []
  for (let i = 0; i < DIALS; i++) {
    const d = await make(false, overQuic)
    const s = process.hrtime.bigint()
    await d.dial(target)
    setup.push(Number(process.hrtime.bigint() - s) / 1000)
    await d.stop()
  }
  setup.sort((x, y) => x - y)
  await Promise.all([a.stop(), b.stop(), listener.stop()])
  return {
    msgs_per_s: N / secs,
    p50_us: lat[Math.floor(lat.length * 0.5)],
    p99_us: lat[Math.floor(lat.length * 0.99)],
    connect_p50_us: setup[Math.floor(setup.length / 2)]
  }
}

const overTcp = await measure(false)
const overQuic = await measure(true)
const out = { ...overTcp }
for (const [k, v] of Object.entries(overQuic)) out['quic_' + k] = v
console.log(JSON.stringify(out))
process.exit(0)
