// The browser's side of the Safe against the Node peer in tests/safe/peer,
// an implementation of the same formats written apart from this one (the
// formats Korvel reads and writes): what one seals the other opens.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { NOT_A_SAFE_FILE, OTHER_KEY, SafeError, TAMPERED, WRONG_PHRASE, WRONG_RECOVERY, storedSize } from './format';
import type { VaultKeys } from './keys.js';
import { decryptFile, decryptName, encryptFile, encryptName, rewrap, unlock, type MasterKey } from './safe';

const PEER = join(__dirname, '../../../../tests/safe/peer/vault_peer.mjs');
const PHRASE = 'фраза для «Сейфа» ё';
const dir = mkdtempSync(join(tmpdir(), 'safe-web-test-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function peer<T>(command: string, request: object): T {
  return JSON.parse(execFileSync(process.execPath, [PEER, command], { input: JSON.stringify(request) }).toString());
}

const made = peer<{ vault: VaultKeys; recovery: string }>('make-vault', { phrase: PHRASE, iterations: 1000, root_id: 7 });
const vault = made.vault;

// A stream handing over `bytes` in uneven pieces, as a network would.
function streamOf(bytes: Uint8Array): ReadableStream<Uint8Array> {
  let at = 0;
  let n = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) return controller.close();
      const size = [1, 70_001, 333_333, 1_048_592][n++ % 4];
      controller.enqueue(bytes.slice(at, at + size));
      at += size;
    },
  });
}

async function refusal(work: Promise<unknown>): Promise<string> {
  try {
    await work;
  } catch (failure) {
    expect(failure).toBeInstanceOf(SafeError);
    return (failure as Error).message;
  }
  return 'no error';
}

async function sealed(master: MasterKey, content: Uint8Array): Promise<Uint8Array> {
  const pieces: Uint8Array[] = [];
  for await (const piece of encryptFile(master, new Blob([content]))) pieces.push(piece);
  return new Uint8Array(Buffer.concat(pieces));
}

function content(size: number): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + (i >> 9)) & 255;
  return bytes;
}

// Byte for byte, without a deep comparison of megabytes element by element.
const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a).equals(Buffer.from(b));

describe('unlocking', async () => {
  const master = await unlock(vault, PHRASE, false);
  const stored = peer<{ stored: string }>('encrypt-name', { vault, phrase: PHRASE, name: 'проверка' }).stored;

  it('opens with the phrase and with the recovery key as typed, to the same master key', async () => {
    expect(await decryptName(master, stored)).toBe('проверка');
    const typed = made.recovery.toLowerCase().replace(/(.{4})/g, '$1 ');
    expect(await decryptName(await unlock(vault, typed, true), stored)).toBe('проверка');
    // The phrase is taken in NFC: "ё" typed as "е" and a combining diaeresis.
    expect(await decryptName(await unlock(vault, PHRASE.replace('ё', 'е\u0308'), false), stored)).toBe('проверка');
  });

  it.each([
    ['a wrong phrase', PHRASE + ' ', false, WRONG_PHRASE],
    ['a wrong recovery key', 'A'.repeat(52), true, WRONG_RECOVERY],
    ['a recovery key one character short', made.recovery.slice(1), true, WRONG_RECOVERY],
  ])('refuses %s', async (_what, secret, recovery, text) => {
    expect(await refusal(unlock(vault, secret as string, recovery as boolean))).toBe(text);
  });

  it('refuses key material without iterations as a wrong phrase', async () => {
    expect(await refusal(unlock({ ...vault, iterations: 0 }, PHRASE, false))).toBe(WRONG_PHRASE);
  });
});

describe('names', async () => {
  const master = await unlock(vault, PHRASE, false);
  const names = ['отчёт 2026.xlsx', 'я'.repeat(80), '🙂 smile', ' пробелы '];

  it.each(names)('%j sealed by the peer opens here, and sealed here opens in the peer', async (name) => {
    const byPeer = peer<{ stored: string }>('encrypt-name', { vault, phrase: PHRASE, name }).stored;
    expect(await decryptName(master, byPeer)).toBe(name);
    const here = await encryptName(master, name);
    expect(here).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(here).not.toBe(await encryptName(master, name));
    expect(peer<{ name: string }>('decrypt-name', { vault, phrase: PHRASE, stored: here }).name).toBe(name);
  });

  it('gives nothing for a name of another Safe or one that is not a stored name', async () => {
    const other = peer<{ vault: VaultKeys }>('make-vault', { phrase: PHRASE, iterations: 1000, root_id: 8 }).vault;
    const foreign = peer<{ stored: string }>('encrypt-name', { vault: other, phrase: PHRASE, name: 'чужое' }).stored;
    expect(await decryptName(master, foreign)).toBeNull();
    expect(await decryptName(master, 'plain.txt')).toBeNull();
  });
});

describe('files', async () => {
  const master = await unlock(vault, PHRASE, false);

  it.each([0, 5, 1048576, 1048577, 2 * 1048576 + 3])('%i bytes go both ways byte for byte', async (size) => {
    const plain = content(size);
    const input = join(dir, `plain-${size}`);
    const output = join(dir, `stored-${size}`);
    writeFileSync(input, plain);
    expect(peer<{ stored_size: number }>('encrypt-file', { vault, phrase: PHRASE, input, output }).stored_size).toBe(
      storedSize(size),
    );
    const byPeer = new Uint8Array(readFileSync(output));
    const opened = await decryptFile(master, byPeer.length, streamOf(byPeer));
    expect(same(new Uint8Array(await opened.arrayBuffer()), plain)).toBe(true);

    const here = await sealed(master, plain);
    expect(here.length).toBe(storedSize(size));
    writeFileSync(output, here);
    const back = join(dir, `back-${size}`);
    expect(peer<{ size: number }>('decrypt-file', { vault, phrase: PHRASE, input: output, output: back }).size).toBe(size);
    expect(same(readFileSync(back), plain)).toBe(true);
  });

  it('refuses damaged, cut, reordered and foreign files with the Safe\'s texts', async () => {
    const stored = await sealed(master, content(1048576 + 100));
    const flipped = stored.slice();
    flipped[100] ^= 1;
    const cut = stored.slice(0, 72 + 1048592);
    const swapped = stored.slice();
    swapped.set(stored.subarray(72 + 1048592, 72 + 1048592 + 116), 72);
    const other = peer<{ vault: VaultKeys }>('make-vault', { phrase: PHRASE, iterations: 1000, root_id: 8 }).vault;
    const foreign = await sealed(await unlock(other, PHRASE, false), content(10));
    const magic = stored.slice();
    magic[0] = 0x58;
    const cases: [Uint8Array, number, string][] = [
      [flipped, flipped.length, TAMPERED],
      [cut, cut.length, TAMPERED],
      [swapped, swapped.length, TAMPERED],
      [foreign, foreign.length, OTHER_KEY],
      [magic, magic.length, NOT_A_SAFE_FILE],
      [stored.slice(0, 50), 50, NOT_A_SAFE_FILE],
      [stored.slice(0, 1000), stored.length, 'Файл скачался не полностью: соединение оборвалось'],
    ];
    for (const [bytes, size, text] of cases) expect(await refusal(decryptFile(master, size, streamOf(bytes)))).toBe(text);
  });
});

describe('a new phrase', () => {
  it('wraps the same master key: old names open in the peer with the new phrase, the recovery key still opens', async () => {
    const master = await unlock(vault, PHRASE, false);
    const stored = await encryptName(master, 'до смены');
    const changed = { ...vault, ...(await rewrap(master, 'новая фраза', 1000)) };
    expect(changed.recovery_wrapped).toBe(vault.recovery_wrapped);
    expect(peer<{ name: string }>('decrypt-name', { vault: changed, phrase: 'новая фраза', stored }).name).toBe('до смены');
    expect(await refusal(unlock(changed, PHRASE, false))).toBe(WRONG_PHRASE);
    expect(await decryptName(await unlock(changed, made.recovery, true), stored)).toBe('до смены');
  });
});
