// The Safe's key material made with WebCrypto only (AES-256-GCM, PBKDF2 with
// SHA-256), in the formats Korvel reads: the drive's web pages switch the
// Safe on with it, and tests/safe/peer/vault_peer.mjs uses it in Node as the
// independent implementation the desktop's formats are checked against.
// Plain JavaScript, so both load it without a build.

const subtle = globalThis.crypto.subtle;
export const random = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));
export const utf8 = new TextEncoder();

// Standard Base64 with padding, and its inverse.
export function b64(bytes) {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}
export function unb64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

// RFC 4648 Base32 without padding: how the recovery key is shown.
export function base32(bytes) {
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

export const aesKey = (raw) => subtle.importKey('raw', raw, { name: 'AES-GCM' }, true, ['encrypt', 'decrypt']);
const gcm = (additionalData, iv) => (additionalData ? { name: 'AES-GCM', iv, additionalData } : { name: 'AES-GCM', iv });
export const seal = async (key, iv, data, ad) => new Uint8Array(await subtle.encrypt(gcm(ad, iv), key, data));
export const open = async (key, iv, data, ad) => new Uint8Array(await subtle.decrypt(gcm(ad, iv), key, data));

// The phrase key: NFC, UTF-8, PBKDF2-HMAC-SHA256 to 32 bytes.
export async function phraseKey(phrase, salt, iterations) {
  const base = await subtle.importKey('raw', utf8.encode(phrase.normalize('NFC')), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, base, 256);
  return aesKey(new Uint8Array(bits));
}

// A new Safe: a random master key wrapped under the phrase and under a random
// recovery key. Answers the key material for the server (`root_id` as given)
// and the recovery key's text, which the user keeps.
export async function makeVault(phrase, iterations, rootId) {
  const master = random(32);
  const salt = random(16);
  const iv = random(12);
  const recovery = random(32);
  const recoveryIv = random(12);
  const wrapped = await seal(await phraseKey(phrase, salt, iterations), iv, master);
  const recoveryWrapped = await seal(await aesKey(recovery), recoveryIv, master);
  master.fill(0);
  const text = base32(recovery);
  recovery.fill(0);
  return {
    vault: {
      salt: b64(salt),
      iterations,
      iv: b64(iv),
      wrapped: b64(wrapped),
      recovery_iv: b64(recoveryIv),
      recovery_wrapped: b64(recoveryWrapped),
      root_id: rootId,
    },
    recovery: text,
  };
}
