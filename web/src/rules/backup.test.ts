import { describe, expect, it } from 'vitest';
import { sourceView as source } from '../test/records';
import { filesLine, footnote, notAdded, sourceLook, stateLine } from './backup';

describe('backup rules', () => {
  it.each([
    ['waiting', 'folder', 'clock', 'neutral', 'Ждёт первой копии'],
    ['running', 'folder', 'sync', 'accent', 'Копируется'],
    ['ok', 'folder', 'check', 'green', 'Копия сделана'],
    ['busy', 'folder', 'clock', 'yellow', 'Часть файлов занята'],
    ['busy', '1c', 'clock', 'yellow', 'Ждёт выхода из 1С'],
    ['offline', 'folder', 'cloud-off', 'yellow', 'Нет связи с диском'],
    ['error', 'folder', 'alert', 'red', 'Не всё скопировано'],
    ['warning', '1c', 'alert', 'red', 'Копия приостановлена'],
  ])('%s (%s) looks %s %s: %s', (state, kind, icon, tone, title) => {
    const look = sourceLook({ state, kind });
    expect([look.icon, look.tone, look.title]).toEqual([icon, tone, title]);
    expect(look.spinning).toBe(state === 'running');
    expect(look.redText).toBe(tone === 'red');
  });

  it.each([
    [1, 'В копии 1 файл, 0 Б'],
    [3, 'В копии 3 файла, 0 Б'],
    [11, 'В копии 11 файлов, 0 Б'],
    [21, 'В копии 21 файл, 0 Б'],
  ])('%i files read %s', (files, line) => {
    expect(filesLine({ files, bytes: 0, gone: 0 })).toBe(line);
  });

  it('adds the sizes and the kept deleted files', () => {
    expect(filesLine({ files: 2, bytes: 1536, gone: 0 })).toBe('В копии 2 файла, 1,5 КБ');
    expect(filesLine({ files: 2, bytes: 1536, gone: 4 })).toBe(
      'В копии 2 файла, 1,5 КБ · удалено на компьютере, но сохранено на диске: 4',
    );
  });

  it('shows progress while running, else the title and the last copy', () => {
    const detail = 'Документы: Отчёт.xlsx (3 из 10), 42%';
    expect(stateLine(source({ state: 'running', last_ok: 'сегодня в 09:05' }), detail)).toEqual({ text: detail, last: null });
    expect(stateLine(source({ state: 'running', last_ok: 'сегодня в 09:05' }), '')).toEqual({ text: 'Копируется', last: null });
    expect(stateLine(source({ state: 'ok', last_ok: '07.03 в 09:05' }), detail)).toEqual({
      text: 'Копия сделана',
      last: ' · последняя 07.03 в 09:05',
    });
    expect(stateLine(source({ state: 'ok' }), '')).toEqual({ text: 'Копия сделана', last: null });
  });

  it('hides suggestions already copied, letter case ignored', () => {
    const suggested = [
      { title: 'Документы', path: '/home/u/документы' },
      { title: 'Рабочий стол', path: '/home/u/Рабочий стол' },
    ];
    expect(notAdded(suggested, [source({ path: '/home/u/Документы' })])).toEqual([suggested[1]]);
  });

  it('names the device in the footnote', () => {
    expect(footnote('OFFICE-PC')).toContain('«Резервные копии компьютеров / OFFICE-PC»');
  });
});
