// The open Safe in the browser: the master key unwrapped from the phrase or
// the recovery key, names and file contents sealed and opened with it, and
// the phrase's wrapping made anew. The key lives in this page's memory only.
import { aesKey, b64, open, phraseKey, random, seal, unb64, utf8, type VaultKeys } from './keys.js';
import {
  CHUNK,
  HEADER,
  MAGIC,
  NOT_A_SAFE_FILE,
  OTHER_KEY,
  SafeError,
  STORED_CHUNK,
  TAMPERED,
  WRONG_PHRASE,
  WRONG_RECOVERY,
  base64url,
  chunkCount,
  chunkNonce,
  recoveryBytes,
  unbase64url,
} from './format';

// The master key as WebCrypto holds it; extractable only so that a new
// phrase can wrap it again.
export type MasterKey = CryptoKey;

async function unwrap(key: CryptoKey, iv: string, wrapped: string): Promise<MasterKey | null> {
  try {
    const raw = await open(key, unb64(iv), unb64(wrapped));
    if (raw.length !== 32) return null;
    const master = await aesKey(raw);
    raw.fill(0);
    return master;
  } catch {
    return null;
  }
}

// Opens the Safe with the phrase (NFC, no trimming) or the recovery key.
export async function unlock(keys: VaultKeys, secret: string, recovery: boolean): Promise<MasterKey> {
  if (recovery) {
    const bytes = recoveryBytes(secret);
    if (bytes.length !== 32) throw new SafeError(WRONG_RECOVERY);
    const master = await unwrap(await aesKey(bytes), keys.recovery_iv, keys.recovery_wrapped);
    bytes.fill(0);
    if (!master) throw new SafeError(WRONG_RECOVERY);
    return master;
  }
  if (!keys.iterations) throw new SafeError(WRONG_PHRASE);
  let key: CryptoKey;
  try {
    key = await phraseKey(secret, unb64(keys.salt), keys.iterations);
  } catch {
    throw new SafeError(WRONG_PHRASE);
  }
  const master = await unwrap(key, keys.iv, keys.wrapped);
  if (!master) throw new SafeError(WRONG_PHRASE);
  return master;
}

// The phrase's part of the key material for a new phrase; the recovery key's
// wrapping and every stored file stay as they are.
export async function rewrap(master: MasterKey, phrase: string, iterations: number) {
  const salt = random(16);
  const iv = random(12);
  const raw = new Uint8Array(await crypto.subtle.exportKey('raw', master));
  const wrapped = await seal(await phraseKey(phrase, salt, iterations), iv, raw);
  raw.fill(0);
  return { salt: b64(salt), iterations, iv: b64(iv), wrapped: b64(wrapped) };
}

export async function encryptName(master: MasterKey, name: string): Promise<string> {
  const iv = random(12);
  const sealed = await seal(master, iv, utf8.encode(name));
  const bytes = new Uint8Array(iv.length + sealed.length);
  bytes.set(iv, 0);
  bytes.set(sealed, iv.length);
  return base64url(bytes);
}

// The plain name, or null when the stored name does not open with this key.
export async function decryptName(master: MasterKey, stored: string): Promise<string | null> {
  const bytes = unbase64url(stored);
  if (!bytes || bytes.length < 28) return null;
  try {
    const plain = await open(master, bytes.subarray(0, 12), bytes.subarray(12));
    return new TextDecoder('utf-8', { fatal: true }).decode(plain);
  } catch {
    return null;
  }
}

const flag = (last: boolean) => new Uint8Array([last ? 1 : 0]);

// The stored file of `file`, piece by piece: the header, then one sealed
// chunk per MiB read from the file, so only one chunk is in memory at a time.
export async function* encryptFile(master: MasterKey, file: Blob): AsyncGenerator<Uint8Array> {
  const fileKeyRaw = random(32);
  const fileKey = await aesKey(fileKeyRaw);
  const headerNonce = random(12);
  const prefix = random(8);
  const header = new Uint8Array(HEADER);
  header.set(utf8.encode(MAGIC), 0);
  header.set(headerNonce, 4);
  header.set(await seal(master, headerNonce, fileKeyRaw), 16);
  header.set(prefix, 64);
  fileKeyRaw.fill(0);
  yield header;
  const size = file.size;
  const count = Math.max(1, Math.ceil(size / CHUNK));
  for (let i = 0; i < count; i++) {
    const plain = new Uint8Array(await file.slice(i * CHUNK, Math.min(size, (i + 1) * CHUNK)).arrayBuffer());
    yield await seal(fileKey, chunkNonce(prefix, i), plain, flag(i === count - 1));
  }
}

// Reads exactly `want` bytes from a stream of pieces, keeping what was read
// beyond them for the next call; short when the stream ends first.
class ExactReader {
  private rest: Uint8Array = new Uint8Array(0);
  constructor(private readonly reader: ReadableStreamDefaultReader<Uint8Array>) {}

  async read(want: number): Promise<Uint8Array> {
    const out = new Uint8Array(want);
    let filled = 0;
    while (filled < want) {
      if (this.rest.length === 0) {
        const { done, value } = await this.reader.read();
        if (done) return out.subarray(0, filled);
        this.rest = value;
      }
      const take = Math.min(want - filled, this.rest.length);
      out.set(this.rest.subarray(0, take), filled);
      this.rest = this.rest.subarray(take);
      filled += take;
    }
    return out;
  }
}

// The plain content of a stored file of `stored` bytes read from `body`, as
// a Blob made of one part per chunk (the browser may keep large Blob parts
// on disk). Every chunk is checked before the Blob exists, so a damaged file
// gives only an error, never part of a file.
export async function decryptFile(master: MasterKey, stored: number, body: ReadableStream<Uint8Array>): Promise<Blob> {
  const reader = body.getReader();
  try {
    const input = new ExactReader(reader);
    const header = await input.read(HEADER);
    if (header.length < HEADER || new TextDecoder().decode(header.subarray(0, 4)) !== MAGIC)
      throw new SafeError(NOT_A_SAFE_FILE);
    let fileKey: CryptoKey;
    try {
      const raw = await open(master, header.subarray(4, 16), header.subarray(16, 64));
      fileKey = await aesKey(raw);
      raw.fill(0);
    } catch {
      throw new SafeError(OTHER_KEY);
    }
    const prefix = header.slice(64, 72);
    const count = chunkCount(stored);
    let remaining = Math.max(0, stored - HEADER);
    const parts: Blob[] = [];
    for (let i = 0; i < count; i++) {
      const want = Math.min(remaining, STORED_CHUNK);
      const chunk = await input.read(want);
      if (chunk.length < want) throw new SafeError('Файл скачался не полностью: соединение оборвалось');
      let plain: Uint8Array<ArrayBuffer>;
      try {
        plain = await open(fileKey, chunkNonce(prefix, i), chunk, flag(i === count - 1));
      } catch {
        throw new SafeError(TAMPERED);
      }
      parts.push(new Blob([plain]));
      remaining -= want;
    }
    return new Blob(parts);
  } finally {
    reader.cancel().catch(() => {});
  }
}
