// A js-libp2p peer with kad-dht ("/ipfs/kad/1.0.0", server mode) and the AutoNAT v1 service, driven
// over stdin/stdout in JSON lines for the discovery interop tests.
// Commands: dial {addr}, find_peer {peer}, closest {peer}, table, stop.
// Events: listening, dialed, found, closest, table, error.
// Loopback addresses are private, so the DHT keeps them in its answers (the default mapper would
// strip them, as it does on the public network).
import '../polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { autoNAT } from '@libp2p/autonat'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: [process.env.LISTEN ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper }),
    autonat: autoNAT()
  }
})

out({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let msg
  try { msg = JSON.parse(line) } catch { return }
  try {
    if (msg.cmd === 'dial') {
      const conn = await node.dial(multiaddr(msg.addr))
      out({ event: 'dialed', peer: conn.remotePeer.toString() })
    } else if (msg.cmd === 'find_peer') {
      const info = await node.peerRouting.findPeer(peerIdFromString(msg.peer), { signal: AbortSignal.timeout(30000) })
      out({ event: 'found', peer: info.id.toString(), addrs: info.multiaddrs.map((a) => a.toString()) })
    } else if (msg.cmd === 'closest') {
      const peers = []
      for await (const ev of node.services.dht.getClosestPeers(peerIdFromString(msg.peer).toMultihash().bytes,
        { signal: AbortSignal.timeout(30000) })) {
        if (ev.name === 'FINAL_PEER') peers.push(ev.peer.id.toString())
      }
      out({ event: 'closest', peers })
    } else if (msg.cmd === 'table') {
      out({ event: 'table', size: node.services.dht.routingTable.size })
    } else if (msg.cmd === 'stop') {
      await node.stop()
      process.exit(0)
    }
  } catch (e) {
    out({ event: 'error', cmd: msg.cmd, message: String(e?.message ?? e) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
