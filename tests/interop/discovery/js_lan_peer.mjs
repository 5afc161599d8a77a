// A js-libp2p peer with @libp2p/mdns and the AutoNAT v1 service, driven over stdin/stdout in JSON
// lines for the LAN interop tests (mDNS discovery, AutoNAT dial-back).
// Environment: LISTEN (listen multiaddr), MDNS_PORT and MDNS_IP (multicast group; the mDNS defaults
// when unset), MDNS_INTERVAL_MS (query interval).
// Commands: dial {addr}, addrs, stop.
// Events: listening, discovered {peer, addrs}, connected {peer, addr}, dialed {peer}, addrs {addrs:
// [{addr, verified, type}]}, error.
import '../polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { autoNAT } from '@libp2p/autonat'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const mdnsInit = { interval: Number(process.env.MDNS_INTERVAL_MS ?? 1000) }
if (process.env.MDNS_PORT) mdnsInit.port = Number(process.env.MDNS_PORT)
if (process.env.MDNS_IP) mdnsInit.ip = process.env.MDNS_IP

const node = await createLibp2p({
  addresses: { listen: [process.env.LISTEN ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // The tests decide who dials whom; discovered peers are reported, not dialled.
  connectionManager: { minConnections: 0 },
  peerDiscovery: [mdns(mdnsInit)],
  services: {
    identify: identify(),
    autonat: autoNAT()
  }
})

node.addEventListener('peer:discovery', (evt) => {
  out({ event: 'discovered', peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map((a) => a.toString()) })
})
node.addEventListener('connection:open', (evt) => {
  out({ event: 'connected', peer: evt.detail.remotePeer.toString(), addr: evt.detail.remoteAddr.toString() })
})

// The bound listen addresses: getMultiaddrs() leaves out public ones until they are verified.
out({ event: 'listening', peer: node.peerId.toString(), addrs: node.components.transportManager.getAddrs().map((a) => a.toString()) })

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let msg
  try { msg = JSON.parse(line) } catch { return }
  try {
    if (msg.cmd === 'dial') {
      const conn = await node.dial(multiaddr(msg.addr))
      out({ event: 'dialed', peer: conn.remotePeer.toString() })
    } else if (msg.cmd === 'addrs') {
      const addrs = node.components.addressManager.getAddressesWithMetadata()
        .map((a) => ({ addr: a.multiaddr.toString(), verified: a.verified, type: a.type }))
      out({ event: 'addrs', addrs })
    } else if (msg.cmd === 'stop') {
      await node.stop()
      process.exit(0)
    }
  } catch (e) {
    out({ event: 'error', cmd: msg.cmd, message: String(e?.message ?? e) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
