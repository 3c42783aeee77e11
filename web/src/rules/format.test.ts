import { describe, expect, it } from 'vitest';
import { codeReady, filterCode, formatSize, namesSummary, plural } from './format';

describe('formatSize', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '1,5 КБ'],
    [10 * 1024 - 1, '10 КБ'],
    [15360, '15 КБ'],
    [1048576, '1 МБ'],
    [5.25 * 1024 ** 3, '5,3 ГБ'],
    [3 * 1024 ** 4, '3 ТБ'],
    // Past the last unit the number keeps growing, with grouped thousands.
    [2048 * 1024 ** 4, '2\u00a0048 ТБ'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('plural', () => {
  const files = (n: number) => plural(n, 'файл', 'файла', 'файлов');
  it.each([
    [1, 'файл'],
    [2, 'файла'],
    [4, 'файла'],
    [5, 'файлов'],
    [0, 'файлов'],
    [11, 'файлов'],
    [12, 'файлов'],
    [14, 'файлов'],
    [21, 'файл'],
    [22, 'файла'],
    [101, 'файл'],
    [111, 'файлов'],
    [1004, 'файла'],
  ])('%d → %s', (n, form) => {
    expect(files(n)).toBe(form);
  });
});

describe('code field', () => {
  it.each([
    ['12 34 56', '123456'],
    ['ab-12_!', 'ab-12'],
    ['12а3', '123'],
    ['  7\t8\n', '78'],
  ])('%j keeps %j', (typed, kept) => {
    expect(filterCode(typed)).toBe(kept);
  });

  it('needs six characters after trimming', () => {
    expect(codeReady('12345')).toBe(false);
    expect(codeReady(' 12345 ')).toBe(false);
    expect(codeReady('123456')).toBe(true);
  });
});

describe('namesSummary', () => {
  it('names the first three and marks that more follow', () => {
    expect(namesSummary(['a', 'b', 'c', 'd', 'e'])).toBe('5 объекта: a, b, c…');
  });

  it('has no ellipsis when every name is shown', () => {
    expect(namesSummary(['a', 'b', 'c'])).toBe('3 объекта: a, b, c');
    expect(namesSummary(['a', 'b'])).toBe('2 объекта: a, b');
  });
});
