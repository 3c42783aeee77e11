// The drive's operations as the file list uses them, over the JSON API.
import { fetchBytes, request } from './api';
import { partRanges } from './rules/upload';
import type { Confirmation, Device, FolderOut, Top, UploadSession, Version } from './types';

export const loadTop = () => request<Top>('GET', '/web/top');
export const loadFolder = (id: number) => request<FolderOut>('GET', `/api/v1/folders/${id}`);

export const createFolder = (name: string, parentId: number | null) =>
  request<{ id: number }>('POST', '/api/v1/folders', { name, parent_id: parentId });

export const rename = (id: number, name: string) => request('PATCH', `/api/v1/nodes/${id}`, { name });

export const move = (id: number, name: string, parentId: number | null) =>
  request('PATCH', `/api/v1/nodes/${id}`, { name, move: true, parent_id: parentId });

// Sends `file` into the folder; a file of that name gets it as a new version.
export async function upload(file: Blob, name: string, parentId: number | null): Promise<void> {
  const session = await request<UploadSession>('POST', '/api/v1/uploads', { name, size: file.size, parent_id: parentId });
  for (const part of partRanges(file.size, session.parts, session.part_bytes)) {
    await request('PUT', `/api/v1/uploads/${session.id}/parts/${part.n}`, file.slice(part.start, part.end));
  }
  await request('POST', `/api/v1/uploads/${session.id}/complete`);
}

export function download(id: number, version?: number): Promise<Blob> {
  return fetchBytes(`/api/v1/nodes/${id}/download${version ? `?version=${version}` : ''}`);
}

// Hands `blob` to the browser as a download named `name`.
export function save(blob: Blob, name: string) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export const startDeletion = (ids: number[]) =>
  request<Confirmation>('POST', '/api/v1/confirmations', { kind: 'delete', node_ids: ids });
export const submitFactor = (id: string, factor: string, code: string) =>
  request<Confirmation>('POST', `/api/v1/confirmations/${encodeURIComponent(id)}/factors`, { factor, code });
export const cancelDeletion = (id: string) => request('POST', `/api/v1/confirmations/${encodeURIComponent(id)}/cancel`);
export const demoMailCode = () => request<{ code: string }>('GET', '/web/demo/mail-code');

export const loadDevices = () => request<Device[]>('GET', '/api/v1/devices');
export const disconnect = (id: number) => request('DELETE', `/api/v1/devices/${id}`);

export const signOut = () => request('POST', '/web/logout', {});

export const loadVersions = (id: number) => request<Version[]>('GET', `/web/versions/${id}`);
export const makeCurrent = (id: number, version: number) => request('POST', `/web/versions/${id}/${version}/restore`, {});
// The address that streams a folder as a ZIP; a plain link downloads it.
export const zipAddress = (id: number) => `/web/zip/${id}`;
