// Test oracle: ML-KEM-768 of the independent @noble/post-quantum package.
//   node ml_kem_noble.mjs acvp FILE   checks noble against the ACVP cases; prints "acvp ok N"
//   node ml_kem_noble.mjs cases       reads "seed64hex m32hex" lines on stdin and prints, per
//                                     line, "ek dk ct ss rejected" in hex, where rejected is
//                                     the decapsulation of ct with its first byte flipped
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const mode = process.argv[2];
if (mode === 'acvp') {
  const doc = JSON.parse(readFileSync(process.argv[3], 'utf8'));
  let n = 0;
  const bad = [];
  for (const t of doc.keygen) {
    const k = ml_kem768.keygen(bytes(t.d + t.z));
    if (hex(k.publicKey) !== t.ek || hex(k.secretKey) !== t.dk) bad.push(`keygen ${t.tcId}`);
    n++;
  }
  for (const t of doc.encaps) {
    const e = ml_kem768.encapsulate(bytes(t.ek), bytes(t.m));
    if (hex(e.cipherText) !== t.c || hex(e.sharedSecret) !== t.k) bad.push(`encaps ${t.tcId}`);
    n++;
  }
  for (const t of doc.decaps) {
    if (hex(ml_kem768.decapsulate(bytes(t.c), bytes(t.dk))) !== t.k) bad.push(`decaps ${t.tcId}`);
    n++;
  }
  console.log(bad.length === 0 ? `acvp ok ${n}` : `acvp mismatch ${bad.join(', ')}`);
} else if (mode === 'cases') {
  const lines = readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
  for (const line of lines) {
    const [seed, m] = line.trim().split(/\s+/);
    const k = ml_kem768.keygen(bytes(seed));
    const e = ml_kem768.encapsulate(k.publicKey, bytes(m));
    const tampered = Uint8Array.from(e.cipherText);
    tampered[0] ^= 1;
    const rejected = ml_kem768.decapsulate(tampered, k.secretKey);
    console.log([k.publicKey, k.secretKey, e.cipherText, e.sharedSecret, rejected].map(hex).join(' '));
  }
} else {
  console.error('usage: ml_kem_noble.mjs acvp FILE | cases');
  process.exit(2);
}
