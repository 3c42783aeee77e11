import { describe, expect, it } from 'vitest';
import { sortItems, type SafeItem } from './remote';
import { BAD_NAME, base64url, chunkCount, nameProblem, plainSize, recoveryBytes, storedSize, unbase64url } from './format';

describe('sizes of stored files', () => {
  it.each([
    [0, 88],
    [5, 93],
    [1048576, 1048664],
    [1048577, 1048681],
  ])('a file of %i bytes is stored in %i and listed by its plain size', (plain, stored) => {
    expect(storedSize(plain)).toBe(stored);
    expect(plainSize(stored)).toBe(plain);
  });

  it('lists 0 for any stored size up to 88, and a download of 72 or less reads no chunk', () => {
    for (const stored of [-5, 0, 50, 72, 88]) expect(plainSize(stored)).toBe(0);
    expect(chunkCount(72)).toBe(0);
    expect(chunkCount(88)).toBe(1);
    expect(chunkCount(1048681)).toBe(2);
  });
});

describe('name rules', () => {
  it.each([
    ['отчёт.txt', null],
    ['  с пробелами  ', null],
    [' \t ', BAD_NAME],
    ['', BAD_NAME],
    ['a/b', BAD_NAME],
    ['a\\b', BAD_NAME],
    ['я'.repeat(80), null],
    ['я'.repeat(80) + 'x', `Имя «${'я'.repeat(80)}x» слишком длинное для «Сейфа»`],
  ])('%j → %j', (name, problem) => {
    expect(nameProblem(name)).toBe(problem);
  });
});

describe('the recovery key', () => {
  it('skips what is not Base32 and ignores case', () => {
    const key = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST';
    const plain = recoveryBytes(key);
    expect(plain.length).toBe(32);
    const typed = key.toLowerCase().replace(/(.{4})/g, '$1- ') + '==';
    expect(recoveryBytes(typed)).toEqual(plain);
    expect(recoveryBytes(key.slice(0, 51)).length).toBe(31);
    expect(recoveryBytes(key + 'A').length).toBe(33);
    expect(recoveryBytes(key.replace('A', 'Ä')).length).toBe(31);
  });
});

describe('Base64url of stored names', () => {
  it('round-trips every length and takes "=" padding, but not "+" or "/" or stray bits', () => {
    for (let n = 0; n < 40; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 255);
      const text = base64url(bytes);
      expect(text).not.toMatch(/[=+/]/);
      expect(unbase64url(text)).toEqual(bytes);
      expect(unbase64url(text + '==')).toEqual(bytes);
    }
    expect(unbase64url('ab+d')).toBeNull();
    expect(unbase64url('ab/d')).toBeNull();
    expect(unbase64url('abcde')).toBeNull();
    expect(unbase64url('AA')).toEqual(Uint8Array.from([0]));
    expect(unbase64url('AB')).toBeNull();
  });
});

describe('the listing order', () => {
  it('puts folders first, then names by their lower case as UTF-8, keeping equal names in order', () => {
    const item = (id: number, kind: string, name: string): SafeItem => ({
      id, kind, name, size: 0, stored_size: 0, updated_at: '', stored_name: '',
    });
    const sorted = sortItems([
      item(1, 'file', 'б'),
      item(2, 'file', 'A'),
      item(3, 'folder', 'я'),
      item(4, 'file', 'a'),
      item(5, 'file', 'ab'),
      item(6, 'folder', 'Б'),
    ]);
    expect(sorted.map((i) => i.id)).toEqual([6, 3, 2, 4, 5, 1]);
  });
});
