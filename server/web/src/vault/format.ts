// The Safe's stored formats as plain rules, with no cryptography: the sizes a
// stored file has, the names the Safe accepts, the recovery key's Base32 and
// the Base64url of stored names. Korvel reads and writes the same.
import { ApiError } from '../api';

export const MAGIC = 'KRV1';
export const HEADER = 72;
export const CHUNK = 1048576;
export const TAG = 16;
export const STORED_CHUNK = CHUNK + TAG;
export const NAME_LIMIT = 160;

export const NOT_A_SAFE_FILE = 'Это не файл «Сейфа»';
export const OTHER_KEY = 'Файл зашифрован другим ключом';
export const TAMPERED = 'Файл повреждён или изменён';
export const BAD_NAME = 'Недопустимое имя';
export const WRONG_PHRASE = 'Фраза не подходит';
export const WRONG_RECOVERY = 'Ключ восстановления не подходит';

// An error of the Safe whose text is shown to the user as it is.
export class SafeError extends ApiError {
  constructor(message: string) {
    super(0, message);
  }
}

// The size a file of `plain` bytes has once stored.
export function storedSize(plain: number): number {
  const chunks = Math.max(1, Math.ceil(plain / CHUNK));
  return plain + TAG * chunks + HEADER;
}

// The plain size a listing shows for a stored size.
export function plainSize(stored: number): number {
  const body = Math.max(0, stored - HEADER);
  const chunks = Math.max(1, Math.ceil(body / STORED_CHUNK));
  return Math.max(0, body - TAG * chunks);
}

// How many stored chunks a download of `stored` bytes reads (no minimum: a
// stored size of 72 or less reads none).
export function chunkCount(stored: number): number {
  return Math.ceil(Math.max(0, stored - HEADER) / STORED_CHUNK);
}

// The name rules: an error text, or null when the name may be used.
export function nameProblem(name: string): string | null {
  if (name.replace(/^[\p{White_Space}]+|[\p{White_Space}]+$/gu, '') === '') return BAD_NAME;
  if (/[/\\]/.test(name)) return BAD_NAME;
  if (new TextEncoder().encode(name).length > NAME_LIMIT) return `Имя «${name}» слишком длинное для «Сейфа»`;
  return null;
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// The recovery key's bytes from its text: upper-cased, every byte outside the
// Base32 alphabet (spaces, hyphens, padding) skipped, leftover bits dropped.
export function recoveryBytes(text: string): Uint8Array {
  const out: number[] = [];
  let acc = 0;
  let pending = 0;
  for (const byte of new TextEncoder().encode(text.toUpperCase())) {
    const index = BASE32.indexOf(String.fromCharCode(byte));
    if (byte >= 0x80 || index < 0) continue;
    acc = ((acc << 5) | index) & 0xffff;
    pending += 5;
    if (pending >= 8) {
      out.push((acc >> (pending - 8)) & 0xff);
      pending -= 8;
    }
  }
  return Uint8Array.from(out);
}

const URL_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

export function base64url(bytes: Uint8Array): string {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (let c = 0; c < chars; c++) out += URL_ALPHABET[(n >> (18 - 6 * c)) & 63];
  }
  return out;
}

// Strict Base64url without padding (trailing "=" are dropped first): null for
// a character outside the alphabet, a leftover single character, or data
// bits set in the unused low bits of the last character.
export function unbase64url(text: string): Uint8Array | null {
  const body = text.replace(/=+$/, '');
  if (body.length % 4 === 1) return null;
  const out: number[] = [];
  let acc = 0;
  let bits = 0;
  for (const char of body) {
    const index = URL_ALPHABET.indexOf(char);
    if (index < 0) return null;
    acc = ((acc << 6) | index) & 0xfff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1 << bits) - 1)) !== 0) return null;
  return Uint8Array.from(out);
}

// Chunk i's nonce: the file's 8-byte prefix and i as big-endian 32 bits.
export function chunkNonce(prefix: Uint8Array, index: number): Uint8Array {
  const nonce = new Uint8Array(12);
  nonce.set(prefix, 0);
  new DataView(nonce.buffer).setUint32(8, index, false);
  return nonce;
}
