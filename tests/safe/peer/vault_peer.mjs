// A second, independent implementation of the Safe's stored formats, as a
// browser would do it: WebCrypto only (AES-GCM, PBKDF2 with SHA-256). Tests
// use it to prove that what Korvel stores opens elsewhere and the other way
// round.
//
// Usage: node vault_peer.mjs COMMAND < request.json > answer.json
//   make-vault   {phrase, iterations, root_id}         → {vault, recovery}
//   encrypt-name {vault, phrase, name}                 → {stored}
//   decrypt-name {vault, phrase, stored}               → {name} (null when it does not open)
//   encrypt-file {vault, phrase, input, output}        → {stored_size}
//   decrypt-file {vault, phrase, input, output}        → {size} or {error}
import { readFileSync, writeFileSync } from 'node:fs';

const subtle = globalThis.crypto.subtle;
const random = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));
const utf8 = new TextEncoder();
const CHUNK = 1048576;
const TAG = 16;
const HEADER = 72;

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64url = (text) => new Uint8Array(Buffer.from(text.replace(/=+$/, ''), 'base64url'));

function base32(bytes) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
    acc &= (1 << bits) - 1;
  }
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

const aesKey = (raw) => subtle.importKey('raw', raw, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
const gcm = (additionalData, iv) => (additionalData ? { name: 'AES-GCM', iv, additionalData } : { name: 'AES-GCM', iv });
const seal = async (key, iv, data, ad) => new Uint8Array(await subtle.encrypt(gcm(ad, iv), key, data));
const open = async (key, iv, data, ad) => new Uint8Array(await subtle.decrypt(gcm(ad, iv), key, data));

async function phraseKey(phrase, salt, iterations) {
  const base = await subtle.importKey('raw', utf8.encode(phrase.normalize('NFC')), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, base, 256);
  return aesKey(new Uint8Array(bits));
}

async function masterKey(vault, phrase) {
  const key = await phraseKey(phrase, unb64(vault.salt), vault.iterations);
  return aesKey(await open(key, unb64(vault.iv), unb64(vault.wrapped)));
}

async function makeVault({ phrase, iterations, root_id }) {
  const master = random(32);
  const salt = random(16);
  const iv = random(12);
  const recovery = random(32);
  const recoveryIv = random(12);
  const wrapped = await seal(await phraseKey(phrase, salt, iterations), iv, master);
  const recoveryWrapped = await seal(await aesKey(recovery), recoveryIv, master);
  return {
    vault: {
      salt: b64(salt),
      iterations,
      iv: b64(iv),
      wrapped: b64(wrapped),
      recovery_iv: b64(recoveryIv),
      recovery_wrapped: b64(recoveryWrapped),
      root_id,
    },
    recovery: base32(recovery),
  };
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
  'make-vault': makeVault,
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
