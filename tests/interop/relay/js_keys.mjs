// One-shot key and multiaddr oracle for the interop tests; prints one JSON object.
//   node js_keys.mjs make               -> {key: hex protobuf PrivateKey, peer}
//   node js_keys.mjs load <hex>         -> {peer}
//   node js_keys.mjs multiaddrs <text>… -> {bytes: [hex…]}
//   node js_keys.mjs parse <hex>…       -> {texts: [text…]}
import '../polyfill.mjs'
import { generateKeyPair, privateKeyFromProtobuf, privateKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, ...args] = process.argv.slice(2)
const hex = (b) => Buffer.from(b).toString('hex')
if (mode === 'make') {
  const key = await generateKeyPair('Ed25519')
  console.log(JSON.stringify({ key: hex(privateKeyToProtobuf(key)), peer: peerIdFromPrivateKey(key).toString() }))
} else if (mode === 'load') {
  const key = privateKeyFromProtobuf(Buffer.from(args[0], 'hex'))
  console.log(JSON.stringify({ peer: peerIdFromPrivateKey(key).toString() }))
} else if (mode === 'multiaddrs') {
  console.log(JSON.stringify({ bytes: args.map((a) => hex(multiaddr(a).bytes)) }))
} else if (mode === 'parse') {
  console.log(JSON.stringify({ texts: args.map((h) => multiaddr(Buffer.from(h, 'hex')).toString()) }))
}
