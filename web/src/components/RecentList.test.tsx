import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFake, ok } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import type { RecentEvent } from '../types';
import { eventTime, RecentList } from './RecentList';

const at = (h: number, m: number) => new Date(2026, 11, 15, h, m).getTime() / 1000;

describe('RecentList', () => {
  it('shows nothing while there are no events', async () => {
    const fake = installFake().on('recent', ok([]));
    const { container } = render(<RecentList />);
    await waitFor(() => expect(fake.argsOf('recent')).toHaveLength(1));
    expect(container.textContent).toBe('');
  });

  it('lists each action with its text, newest first as answered', async () => {
    const events: RecentEvent[] = [
      { time: at(14, 5), path: 'Файлы компании/Отдел/план.txt', action: 'received' },
      { time: at(14, 4), path: 'отчёт.docx', action: 'sent' },
      { time: at(14, 3), path: 'старое.txt', action: 'trash' },
      { time: at(14, 2), path: 'фото', action: 'held' },
      { time: at(14, 1), path: 'смета.xlsx', action: 'conflict' },
    ];
    installFake().on('recent', ok(events));
    render(<RecentList />);
    expect(await screen.findByText('Недавние изменения')).toBeTruthy();
    const rows = screen.getAllByRole('listitem');
    expect(rows.map((row) => row.querySelector('.recent-action')?.textContent)).toEqual([
      'Получено с диска',
      'Отправлено на диск',
      'Перемещено в корзину',
      'Удалено на компьютере, на диске сохранено',
      'Конфликт: сохранены обе версии',
    ]);
    expect(rows[0].textContent).toContain('Файлы компании/Отдел/план.txt');
  });

  it('opens the folder of the clicked file', async () => {
    const fake = installFake().on('recent', ok([{ time: at(9, 0), path: 'a/b.txt', action: 'sent' }]));
    render(<RecentList />);
    fireEvent.click(await screen.findByTitle('a/b.txt'));
    expect(fake.argsOf('open_folder')).toEqual([{ path: 'a/b.txt' }]);
  });

  it('reads the list again on every status event', async () => {
    let answer: RecentEvent[] = [];
    const fake = installFake().on('recent', () => ok(answer));
    render(<RecentList />);
    await waitFor(() => expect(fake.argsOf('recent')).toHaveLength(1));
    answer = [{ time: at(10, 0), path: 'новый.txt', action: 'received' }];
    await act(() => fake.emit('status', statusRecord({ state: 'idle' })));
    expect(await screen.findByText('новый.txt')).toBeTruthy();
    expect(fake.argsOf('recent')).toHaveLength(2);
  });

  it('writes the time alone for today and with the date before', () => {
    const now = new Date(2026, 11, 15, 18, 0);
    expect(eventTime(at(9, 7), now)).toBe('09:07');
    expect(eventTime(new Date(2026, 11, 3, 14, 5).getTime() / 1000, now)).toBe('03.12 14:05');
  });
});
