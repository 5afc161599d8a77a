// A js-libp2p peer driven over stdin/stdout, one JSON object per line, for the C++ interop tests.
// Commands: dial {addr}, ping {addr}, peers, subscribe {topic}, publish {topic, data},
// publish_heartbeat {timestamp?, peer_id?, version?, trailing_hex?, truncate?}, stop.
// Events: listening, identify, dialed, ping, peers, subscribed, published, message, heartbeat, error.
// A message on the heartbeat topic is decoded by hand and reported as a heartbeat event too.
// Gossipsub runs with strict signing and the committee message id.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { committeeMessageId } from './message_id.mjs'
import { HEARTBEAT_TOPIC, encodeHeartbeat, decodeHeartbeat } from './heartbeat.mjs'
import readline from 'node:readline'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

// LISTEN takes several addresses separated by commas; a "/quic-v1" one brings in the QUIC
// transport (a native module, loaded only when asked for).
const listen = (process.env.LISTEN ?? '/ip4/127.0.0.1/tcp/0').split(',')
const transports = [tcp()]
if (listen.some((a) => a.includes('/quic-v1'))) transports.push((await import('@chainsafe/libp2p-quic')).quic())

const node = await createLibp2p({
  addresses: { listen },
  transports,
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({
      globalSignaturePolicy: 'StrictSign',
      msgIdFn: committeeMessageId,
      emitSelf: false,
      allowPublishToZeroTopicPeers: false,
      heartbeatInterval: Number(process.env.HEARTBEAT_MS ?? 200)
    })
  }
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

node.services.pubsub.addEventListener('message', (e) => {
  const m = e.detail
  out({ event: 'message', topic: m.topic, from: m.type === 'signed' ? m.from.toString() : null, data: Buffer.from(m.data).toString('utf8') })
  if (m.topic === HEARTBEAT_TOPIC) {
    try {
      const hb = decodeHeartbeat(m.data)
      out({
        event: 'heartbeat',
        from: m.type === 'signed' ? m.from.toString() : null,
        peer_id: hb.peerId,
        timestamp: hb.timestamp.toString(),
        active_sessions: hb.activeSessions,
        version: hb.version,
        decoded_bytes: hb.length,
        total_bytes: m.data.length
      })
    } catch (err) {
      out({ event: 'error', cmd: 'decode_heartbeat', message: String(err?.message ?? err) })
    }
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
    } else if (msg.cmd === 'ping') {
      const rtt = await node.services.ping.ping(multiaddr(msg.addr))
      out({ event: 'ping', rtt })
    } else if (msg.cmd === 'peers') {
      out({ event: 'peers', peers: node.getPeers().map((p) => p.toString()) })
    } else if (msg.cmd === 'subscribe') {
      node.services.pubsub.subscribe(msg.topic)
      out({ event: 'subscribed', topic: msg.topic })
    } else if (msg.cmd === 'topic_peers') {
      out({ event: 'topic_peers', peers: node.services.pubsub.getSubscribers(msg.topic).map((p) => p.toString()) })
    } else if (msg.cmd === 'mesh_peers') {
      out({ event: 'mesh_peers', peers: node.services.pubsub.getMeshPeers(msg.topic).map((p) => p.toString()) })
    } else if (msg.cmd === 'publish') {
      const r = await node.services.pubsub.publish(msg.topic, Buffer.from(msg.data, 'utf8'))
      out({ event: 'published', recipients: r.recipients.length })
    } else if (msg.cmd === 'publish_heartbeat') {
      // Stamped now unless told otherwise: the agents ignore heartbeats older than 30 s. The other
      // fields let a test send what an agent must refuse (someone else's peer id, a cut message).
      let bytes = encodeHeartbeat({
        peerId: msg.peer_id ?? node.peerId.toString(),
        timestamp: BigInt(msg.timestamp ?? Date.now()),
        activeSessions: 0,
        version: msg.version ?? '2.4.4'
      })
      if (msg.trailing_hex) bytes = Buffer.concat([bytes, Buffer.from(msg.trailing_hex, 'hex')])
      if (msg.truncate) bytes = bytes.subarray(0, bytes.length - msg.truncate)
      const r = await node.services.pubsub.publish(HEARTBEAT_TOPIC, bytes)
      out({ event: 'published', recipients: r.recipients.length })
    } else if (msg.cmd === 'stop') {
      await node.stop()
      process.exit(0)
    }
  } catch (err) {
    out({ event: 'error', cmd: msg.cmd, message: String(err?.message ?? err) })
  }
})
rl.on('close', async () => { await node.stop(); process.exit(0) })
