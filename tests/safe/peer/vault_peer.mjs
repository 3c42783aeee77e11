// A second, independent implementation of the Safe's stored formats, as a
// browser does it: WebCrypto only (AES-GCM, PBKDF2 with SHA-256). Tests use it
// to prove that what Korvel stores opens elsewhere and the other way round.
// The key material is made by the drive's web pages' own module.
//
// Usage: node vault_peer.mjs COMMAND < request.json > answer.json
//   make-vault   {phrase, iterations, root_id}         → {vault, recovery}
//   encrypt-name {vault, phrase, name}                 → {stored}
//   decrypt-name {vault, phrase, stored}               → {name} (null when it does not open)
//   encrypt-file {vault, phrase, input, output}        → {stored_size}
//   decrypt-file {vault, phrase, input, output}        → {size} or {error}
import { readFileSync, writeFileSync } from 'node:fs';

import { aesKey, makeVault, open, phraseKey, random, seal, unb64, utf8 } from '../../../server/web/src/vault/keys.js';

const CHUNK = 1048576;
const TAG = 16;
const HEADER = 72;

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64url = (text) => new Uint8Array(Buffer.from(text.replace(/=+$/, ''), 'base64url'));

async function masterKey(vault, phrase) {
  const key = await phraseKey(phrase, unb64(vault.salt), vault.iterations);
  return aesKey(await open(key, unb64(vault.iv), unb64(vault.wrapped)));
}

async function encryptName({ vault, phrase, name }) {
  const iv = random(12);
  const sealed = await seal(await masterKey(vault, phrase), iv, utf8.encode(name));
  return { stored: b64url(Buffer.concat([iv, sealed])) };
}

async function decryptName({ vault, phrase, stored }) {
  try {
    const bytes = unb64url(stored);
    const plain = await open(await masterKey(vault, phrase), bytes.subarray(0, 12), bytes.subarray(12));
    return { name: new TextDecoder('utf-8', { fatal: true }).decode(plain) };
  } catch {
    return { name: null };
  }
}

function chunkNonce(prefix, index) {
  const nonce = new Uint8Array(12);
  nonce.set(prefix, 0);
  new DataView(nonce.buffer).setUint32(8, index, false);
  return nonce;
}

async function encryptFile({ vault, phrase, input, output }) {
  const master = await masterKey(vault, phrase);
  const plain = new Uint8Array(readFileSync(input));
  const fileKeyRaw = random(32);
  const fileKey = await aesKey(fileKeyRaw);
  const headerNonce = random(12);
  const prefix = random(8);
  const parts = [utf8.encode('KRV1'), headerNonce, await seal(master, headerNonce, fileKeyRaw), prefix];
  const count = Math.max(1, Math.ceil(plain.length / CHUNK));
  for (let i = 0; i < count; i++) {
    const flag = new Uint8Array([i === count - 1 ? 1 : 0]);
    parts.push(await seal(fileKey, chunkNonce(prefix, i), plain.subarray(i * CHUNK, (i + 1) * CHUNK), flag));
  }
  const stored = Buffer.concat(parts);
  writeFileSync(output, stored);
  return { stored_size: stored.length };
}

async function decryptFile({ vault, phrase, input, output }) {
  const master = await masterKey(vault, phrase);
  const stored = new Uint8Array(readFileSync(input));
  if (stored.length < HEADER || Buffer.from(stored.subarray(0, 4)).toString() !== 'KRV1') return { error: 'not a Safe file' };
  let fileKey;
  try {
    fileKey = await aesKey(await open(master, stored.subarray(4, 16), stored.subarray(16, 64)));
  } catch {
    return { error: 'other key' };
  }
  const prefix = stored.subarray(64, 72);
  const body = stored.subarray(HEADER);
  const count = Math.max(1, Math.ceil(body.length / (CHUNK + TAG)));
  const out = [];
  for (let i = 0; i < count; i++) {
    const flag = new Uint8Array([i === count - 1 ? 1 : 0]);
    try {
      out.push(await open(fileKey, chunkNonce(prefix, i), body.subarray(i * (CHUNK + TAG), (i + 1) * (CHUNK + TAG)), flag));
    } catch {
      return { error: 'tampered' };
    }
  }
  const plain = Buffer.concat(out);
  writeFileSync(output, plain);
  return { size: plain.length };
}

const commands = {
  'make-vault': ({ phrase, iterations, root_id }) => makeVault(phrase, iterations, root_id),
  'encrypt-name': encryptName,
  'decrypt-name': decryptName,
  'encrypt-file': encryptFile,
  'decrypt-file': decryptFile,
};

const command = commands[process.argv[2]];
if (!command) {
  process.stderr.write(`unknown command: ${process.argv[2]}\n`);
  process.exit(2);
}
const request = JSON.parse(readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(await command(request)) + '\n');
