// Where the file list is (the top of the drive, the company's folders, or a
// folder), its breadcrumbs, and whether the user may change things there.
import type { FolderItem, Top } from '../types';

export type Place = { kind: 'top' } | { kind: 'company' } | { kind: 'folder'; id: number };

export interface Crumb {
  label: string;
  place: Place;
}

export const MY_DRIVE = 'Мой диск';
export const COMPANY_FOLDERS = 'Файлы компании';

// The place a page address names: ?folder=ID, ?folder=company, or the top.
export function placeFromSearch(search: string): Place {
  const folder = new URLSearchParams(search).get('folder');
  if (folder === 'company') return { kind: 'company' };
  if (folder && /^[1-9][0-9]{0,17}$/.test(folder)) return { kind: 'folder', id: Number(folder) };
  return { kind: 'top' };
}

export function searchOf(place: Place): string {
  if (place.kind === 'company') return '?folder=company';
  if (place.kind === 'folder') return `?folder=${place.id}`;
  return '';
}

// True when the folders of `path` (top down) lie in the company's tree.
export function inCompany(path: FolderItem[], top: Top): boolean {
  const first = path[0];
  return !!first && !!top.company && top.company.items.some((item) => item.id === first.id);
}

export function crumbs(place: Place, path: FolderItem[], top: Top): Crumb[] {
  const home: Crumb = { label: MY_DRIVE, place: { kind: 'top' } };
  if (place.kind === 'top') return [home];
  const company: Crumb[] = top.company ? [{ label: COMPANY_FOLDERS, place: { kind: 'company' } }] : [];
  if (place.kind === 'company') return [home, ...company];
  const folders = path.map((item) => ({ label: item.name, place: { kind: 'folder', id: item.id } as Place }));
  return inCompany(path, top) ? [home, ...company, ...folders] : [home, ...folders];
}

// Whether the user may add, rename, move or delete inside the listed place.
// The company's top level belongs to the company; below it the member's
// access decides, folder by top-level folder.
export function writable(place: Place, path: FolderItem[], top: Top): boolean {
  if (place.kind === 'top') return true;
  if (place.kind === 'company') return false;
  if (!inCompany(path, top)) return true;
  const company = top.company!;
  return company.editable && !company.readonly.includes(path[0].id);
}

const DATE = new Intl.DateTimeFormat('ru-RU', {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
});

// An ISO 8601 time of the server in the reader's own time zone; text that is
// not a time is shown as it is.
export function formatDate(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : DATE.format(new Date(time));
}
