// Independent oracle: ethers' recoverAddress over "hash signature" lines on stdin (hex, 0x-less),
// one recovered address per line on stdout. ethers is loaded from the directory in ETHERS_DIR.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const require = createRequire(process.env.ETHERS_DIR + '/');
const { ethers } = require('ethers');
for (const line of readFileSync(0, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const [hash, sig] = line.trim().split(' ');
  console.log(ethers.recoverAddress('0x' + hash, '0x' + sig).toLowerCase());
}
