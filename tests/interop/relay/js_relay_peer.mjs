// A js-libp2p peer for the circuit relay interop tests, driven over stdin/stdout in JSON lines.
// Environment: RELAY_SERVER=1 makes it a circuit relay v2 server; LISTEN_RELAY=<relay addr>/p2p-circuit
// makes it reserve a slot there. Commands: dial {addr}, ping {addr}, stop.
// Events: listening {peer, addrs}, relay_listening {addrs}, dialed {peer, limited}, ping {rtt}, error.
import '../polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const listen = ['/ip4/127.0.0.1/tcp/0']
if (process.env.LISTEN_RELAY) listen.push(process.env.LISTEN_RELAY)

const services = { identify: identify(), ping: ping() }
if (process.env.RELAY_SERVER === '1') services.relay = circuitRelayServer()

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services
})

out({ event: 'listening', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

if (process.env.LISTEN_RELAY) {
  const deadline = Date.now() + 30000
  const poll = () => {
    const relayed = node.getMultiaddrs().map((a) => a.toString()).filter((a) => a.includes('/p2p-circuit'))
    if (relayed.length > 0) out({ event: 'relay_listening', addrs: relayed })
    else if (Date.now() < deadline) setTimeout(poll, 50)
    else out({ event: 'error', message: 'no relay reservation' })
  }
  poll()
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', async (line) => {
  let msg
  try { msg = JSON.parse(line) } catch { return }
  try {
    if (msg.cmd === 'dial') {
      const conn = await node.dial(multiaddr(msg.addr))
      out({ event: 'dialed', peer: conn.remotePeer.toString(), limited: conn.limits != null, remote: conn.remoteAddr.toString() })
    } else if (msg.cmd === 'ping') {
      const rtt = await node.services.ping.ping(multiaddr(msg.addr))
      out({ event: 'ping', rtt })
    } else if (msg.cmd === 'stop') {
      await node.stop()
      process.exit(0)
    }
  } catch (e) {
    out({ event: 'error', cmd: msg.cmd, message: String(e?.message ?? e) })
  }
})
