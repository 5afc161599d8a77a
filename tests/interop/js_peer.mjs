// A js-libp2p peer driven over stdin/stdout, one JSON object per line, for the C++ interop tests.
// Commands: {"cmd":"dial","addr"}, {"cmd":"ping","addr"}, {"cmd":"peers"}, {"cmd":"stop"}.
// Events: listening, identify, dialed, ping, error.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: [process.env.LISTEN ?? '/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() }
})

node.addEventListener('peer:identify', (e) => {
  const d = e.detail
  out({
    event: 'identify',
    peer: d.peerId.toString(),
    protocolVersion: d.protocolVersion,
    agentVersion: d.agentVersion,
    protocols: d.protocols,
    listenAddrs: d.listenAddrs.map((a) => a.toString())
  })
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
    } else if (msg.cmd === 'ping') {
      const rtt = await node.services.ping.ping(multiaddr(msg.addr))
      out({ event: 'ping', rtt })
    } else if (msg.cmd === 'peers') {
      out({ event: 'peers', peers: node.getPeers().map((p) => p.toString()) })
    } else if (msg.cmd === 'stop') {
      await node.stop()
      process.exit(0)
    }
  } catch (err) {
    out({ event: 'error', cmd: msg.cmd, message: String(err?.message ?? err) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
