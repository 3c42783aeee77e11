import { describe, expect, it } from 'vitest';
import { checkOf, folderTree, toggle } from './selective';

const FOLDERS = [
  { path: 'Проекты', size: 300, files: 3 },
  { path: 'Проекты/2024', size: 100, files: 1 },
  { path: 'Проекты/2025', size: 100, files: 1 },
  { path: 'Фото', size: 50, files: 2 },
  { path: 'Файлы компании/Отдел', size: 10, files: 1 },
];

describe('folderTree', () => {
  it('nests folders, groups the company ones and keeps folders left out that the drive lost', () => {
    const tree = folderTree(FOLDERS, ['Старое']);
    expect(tree.map((n) => [n.name, n.size, n.selectable])).toEqual([
      ['Проекты', 300, true],
      ['Старое', null, true],
      ['Файлы компании', null, false],
      ['Фото', 50, true],
    ]);
    expect(tree[0].children.map((n) => n.path)).toEqual(['Проекты/2024', 'Проекты/2025']);
    expect(tree[2].children.map((n) => n.path)).toEqual(['Файлы компании/Отдел']);
  });
});

describe('toggle', () => {
  const tree = folderTree(FOLDERS, []);
  const cases: { name: string; excluded: string[]; path: string; after: string[] }[] = [
    { name: 'unticking leaves the folder out', excluded: [], path: 'Фото', after: ['Фото'] },
    { name: 'unticking keeps the others left out', excluded: ['Фото'], path: 'Проекты/2024', after: ['Проекты/2024', 'Фото'] },
    { name: 'ticking brings the folder back', excluded: ['Проекты', 'Фото'], path: 'Фото', after: ['Проекты'] },
    { name: 'a partly ticked folder comes back whole', excluded: ['Проекты/2024'], path: 'Проекты', after: [] },
    { name: 'ticking below a folder left out leaves out its other folders', excluded: ['Проекты'], path: 'Проекты/2025', after: ['Проекты/2024'] },
  ];
  for (const c of cases) {
    it(c.name, () => expect(toggle(tree, c.excluded, c.path)).toEqual(c.after));
  }

  it('shows a folder with something left out below as partly ticked', () => {
    expect(checkOf('Проекты', ['Проекты/2024'])).toBe('some');
    expect(checkOf('Проекты/2024', ['Проекты'])).toBe('off');
    expect(checkOf('Фото', ['Проекты'])).toBe('on');
    expect(checkOf('Про', ['Проекты'])).toBe('on');
  });
});
