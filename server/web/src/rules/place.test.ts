import { describe, expect, it } from 'vitest';
import type { FolderItem, Top } from '../types';
import { COMPANY_FOLDERS, MY_DRIVE, crumbs, formatDate, placeFromSearch, searchOf, writable } from './place';
import { partRanges } from './upload';

const item = (id: number, name: string): FolderItem => ({ id, kind: 'folder', name, size: 0, updated_at: '' });
const top: Top = {
  items: [item(1, 'Документы')],
  company: { name: 'ООО Ромашка', editable: true, readonly: [11], items: [item(10, 'Общая'), item(11, 'Приказы')] },
};

describe('places', () => {
  it('reads and writes the page address', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['?folder=company', '?folder=company'],
      ['?folder=42', '?folder=42'],
      ['?folder=-1', ''],
      ['?folder=1e3', ''],
      ['?folder=42x', ''],
    ];
    for (const [search, back] of cases) expect(searchOf(placeFromSearch(search)), search).toBe(back);
  });

  it('builds breadcrumbs through the company folders', () => {
    const labels = (place: Parameters<typeof crumbs>[0], path: FolderItem[]) => crumbs(place, path, top).map((c) => c.label);
    expect(labels({ kind: 'top' }, [])).toEqual([MY_DRIVE]);
    expect(labels({ kind: 'company' }, [])).toEqual([MY_DRIVE, COMPANY_FOLDERS]);
    expect(labels({ kind: 'folder', id: 2 }, [item(1, 'Документы'), item(2, 'Счета')])).toEqual([MY_DRIVE, 'Документы', 'Счета']);
    expect(labels({ kind: 'folder', id: 12 }, [item(10, 'Общая'), item(12, 'Планы')])).toEqual([
      MY_DRIVE,
      COMPANY_FOLDERS,
      'Общая',
      'Планы',
    ]);
  });

  it('keeps company folders read-only where the access says so', () => {
    const here = (path: FolderItem[], t: Top = top) => writable({ kind: 'folder', id: path[path.length - 1].id }, path, t);
    expect(writable({ kind: 'top' }, [], top)).toBe(true);
    expect(writable({ kind: 'company' }, [], top)).toBe(false);
    expect(here([item(1, 'Документы')])).toBe(true);
    expect(here([item(10, 'Общая'), item(12, 'Планы')])).toBe(true);
    expect(here([item(11, 'Приказы'), item(13, '2026')])).toBe(false);
    expect(here([item(10, 'Общая')], { ...top, company: { ...top.company!, editable: false } })).toBe(false);
  });

  it('shows server times as dates and anything else as it is', () => {
    expect(formatDate('2026-12-15T10:05:00Z')).toMatch(/^15\.12\.2026/);
    expect(formatDate('вчера')).toBe('вчера');
  });
});

describe('upload parts', () => {
  it('cuts a file into the parts the session asks for', () => {
    expect(partRanges(10, 3, 4)).toEqual([
      { n: 0, start: 0, end: 4 },
      { n: 1, start: 4, end: 8 },
      { n: 2, start: 8, end: 10 },
    ]);
    expect(partRanges(0, 0, 4)).toEqual([]);
  });
});
