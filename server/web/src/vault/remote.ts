// The Safe over the drive's ordinary API: folders listed and their names
// opened here, files sealed here before the upload and opened here after the
// download. The server gets only stored names and stored content.
import { fetchStream, request } from '../api';
import type { FolderOut, UploadSession } from '../types';
import { SafeError, nameProblem, plainSize, storedSize } from './format';
import type { VaultKeys } from './keys.js';
import { decryptFile, decryptName, encryptFile, encryptName, rewrap, type MasterKey } from './safe';

export const UNREADABLE_NAME = '…';

export interface SafeItem {
  id: number;
  kind: string;
  name: string;
  size: number;
  stored_size: number;
  updated_at: string;
  stored_name: string;
}

export interface SafeListing {
  folder_id: number;
  path: { id: number; name: string }[];
  items: SafeItem[];
}

export const loadKeys = () => request<VaultKeys | null>('GET', '/api/v1/vault');

const sortKey = (item: SafeItem) => new TextEncoder().encode(item.name.toLowerCase());

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// Folders first, then by the lower-case name as UTF-8 bytes; the sort is
// stable, so equal names keep the server's order.
export function sortItems(items: SafeItem[]): SafeItem[] {
  const keyed = items.map((item) => ({ item, key: sortKey(item) }));
  keyed.sort((a, b) => {
    const folders = Number(b.item.kind === 'folder') - Number(a.item.kind === 'folder');
    return folders || compareBytes(a.key, b.key);
  });
  return keyed.map((k) => k.item);
}

export async function listSafe(master: MasterKey, rootId: number, folderId: number): Promise<SafeListing> {
  const out = await request<FolderOut>('GET', `/api/v1/folders/${folderId}`);
  const name = async (stored: string) => (await decryptName(master, stored)) ?? UNREADABLE_NAME;
  const items = await Promise.all(
    out.items.map(async (item) => ({
      id: item.id,
      kind: item.kind,
      name: await name(item.name),
      size: item.kind === 'file' ? plainSize(Math.max(0, item.size)) : 0,
      stored_size: item.size,
      updated_at: item.updated_at,
      stored_name: item.name,
    })),
  );
  const path = await Promise.all(
    out.path.filter((entry) => entry.id !== rootId).map(async (entry) => ({ id: entry.id, name: await name(entry.name) })),
  );
  return { folder_id: folderId, path, items: sortItems(items) };
}

function checked(name: string): string {
  const problem = nameProblem(name);
  if (problem) throw new SafeError(problem);
  return name;
}

export async function makeSafeFolder(master: MasterKey, listing: SafeListing, typed: string): Promise<void> {
  const name = checked(typed.trim());
  if (listing.items.some((item) => item.name.toLowerCase() === name.toLowerCase()))
    throw new SafeError('Здесь уже есть объект с таким именем');
  await request('POST', '/api/v1/folders', {
    name: await encryptName(master, name),
    parent_id: listing.folder_id,
    exist_ok: true,
  });
}

// A file sealed piece by piece into the folder; a file of the same plain
// name gets it as its next version (its stored name is reused, since every
// sealing of a name gives another text).
export async function uploadSafe(master: MasterKey, listing: SafeListing, file: File): Promise<void> {
  const name = checked(file.name);
  const same = listing.items.find((item) => item.name !== UNREADABLE_NAME && item.name.toLowerCase() === name.toLowerCase());
  if (same?.kind === 'folder') throw new SafeError(`Здесь уже есть папка «${name}»`);
  const storedName = same ? same.stored_name : await encryptName(master, name);
  const size = storedSize(file.size);
  const session = await request<UploadSession>('POST', '/api/v1/uploads', {
    name: storedName,
    size,
    parent_id: listing.folder_id,
  });
  try {
    let part = new Uint8Array(Math.min(session.part_bytes, size));
    let filled = 0;
    let n = 0;
    const send = async () => {
      await request('PUT', `/api/v1/uploads/${session.id}/parts/${n}`, part.subarray(0, filled));
      n += 1;
      filled = 0;
      part = new Uint8Array(Math.max(0, Math.min(session.part_bytes, size - n * session.part_bytes)));
    };
    for await (const piece of encryptFile(master, file)) {
      let at = 0;
      while (at < piece.length) {
        const take = Math.min(part.length - filled, piece.length - at);
        part.set(piece.subarray(at, at + take), filled);
        filled += take;
        at += take;
        if (filled === part.length && n < session.parts) await send();
      }
    }
    if (filled > 0 || n < session.parts) await send();
    await request('POST', `/api/v1/uploads/${session.id}/complete`);
  } catch (failure) {
    await request('DELETE', `/api/v1/uploads/${session.id}`).catch(() => {});
    throw failure;
  }
}

export async function downloadSafe(master: MasterKey, item: SafeItem): Promise<Blob> {
  return decryptFile(master, Math.max(0, item.stored_size), await fetchStream(`/api/v1/nodes/${item.id}/download`));
}

// Wraps the master key under a new phrase. The server takes it only while
// the phrase's wrapping is still the one this page opened, so two pages
// changing the phrase at once cannot leave one phrase that opens nothing.
export async function changePhrase(master: MasterKey, keys: VaultKeys, phrase: string, iterations: number) {
  const made = await rewrap(master, phrase, iterations);
  await request('PUT', '/web/vault/phrase', { ...made, previous: keys.wrapped });
  return { ...keys, ...made };
}
