import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake, ok } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import type { ConflictPair } from '../types';
import { ConflictsCard } from './ConflictsCard';

// Times of today: the list shows a time alone for today and the date before it otherwise.
const at = (h: number, m: number) => {
  const now = new Date();
  return new Date(now.getFullYear(), now.getMonth(), now.getDate(), h, m).getTime() / 1000;
};

function pair(path: string, copy: string, extra: Partial<ConflictPair> = {}): ConflictPair {
  return {
    path,
    copy,
    path_size: 2048,
    copy_size: 10,
    path_mtime: at(9, 7),
    copy_mtime: at(9, 5),
    origin: { path: 'drive', copy: 'computer' },
    ...extra,
  };
}

const PLAN = pair('Отчёты/план.txt', 'Отчёты/план (конфликт, ПК 2026-12-15 09-05).txt');
const BUDGET = pair('смета.xlsx', 'смета (конфликт, ПК 2026-12-15 09-06).xlsx', { path_size: null, path_mtime: null });

async function opened() {
  fireEvent.click(await screen.findByRole('button', { name: /Конфликты: 2/ }));
}

describe('ConflictsCard', () => {
  it('shows nothing while there are no conflicts', async () => {
    const fake = installFake().on('conflicts_list', ok([]));
    const { container } = render(<ConflictsCard />);
    await waitFor(() => expect(fake.argsOf('conflicts_list')).toHaveLength(1));
    expect(container.textContent).toBe('');
  });

  it('counts the pairs and opens their list with sizes, dates and what happens to the rest', async () => {
    installFake().on('conflicts_list', ok([PLAN, BUDGET]));
    render(<ConflictsCard />);
    const head = await screen.findByRole('button', { name: /Конфликты: 2/ });
    expect(head.getAttribute('aria-expanded')).toBe('false');
    expect(screen.queryByText('Отчёты/план.txt')).toBeNull();
    await opened();
    expect(head.getAttribute('aria-expanded')).toBe('true');
    const rows = screen.getAllByRole('listitem');
    expect(rows).toHaveLength(2);
    expect(rows[0].textContent).toContain('Отчёты/план.txt');
    expect(rows[0].textContent).toContain('Моя: 10 Б, 09:05');
    expect(rows[0].textContent).toContain('С диска: 2 КБ, 09:07');
    expect(rows[1].textContent).toContain('С диска: нет на компьютере');
    for (const row of rows)
      expect(within(row).getAllByRole('button').map((b) => b.textContent)).toEqual([
        'Оставить мою',
        'Оставить с диска',
        'Оставить обе',
      ]);
    expect(screen.getByText(/попадёт в корзину компьютера и сохранится в версиях файла на диске/)).toBeTruthy();
    expect(screen.getByText('Для всех сразу:')).toBeTruthy();
  });

  it('calls a copy that came from elsewhere a copy, not the computer\'s', async () => {
    const elsewhere = pair('отчёт.txt', 'отчёт (конфликт, ПК 2026-12-15 09-06).txt', { origin: null });
    installFake().on('conflicts_list', ok([PLAN, elsewhere]));
    render(<ConflictsCard />);
    await opened();
    const rows = screen.getAllByRole('listitem');
    expect(rows[0].textContent).toContain('Моя: 10 Б, 09:05');
    expect(rows[1].textContent).toContain('Копия: 10 Б, 09:05');
    expect(rows[1].textContent).not.toContain('Моя');
  });

  it.each([
    ['Оставить мою', 'mine'],
    ['Оставить с диска', 'drive'],
    ['Оставить обе', 'both'],
  ])('«%s» settles that pair with keep %s and reads the list again', async (text, keep) => {
    const fake = installFake().on('conflicts_list', ok([PLAN, BUDGET]));
    render(<ConflictsCard />);
    await opened();
    fireEvent.click(within(screen.getAllByRole('listitem')[1]).getByText(text));
    await waitFor(() => expect(fake.argsOf('conflicts_list')).toHaveLength(2));
    expect(fake.argsOf('conflict_resolve')).toEqual([{ path: BUDGET.path, copy: BUDGET.copy, keep }]);
  });

  it('settles every pair in turn with a choice for all, and stops at a refusal to show it', async () => {
    const refusal = 'Файл «Отчёты/план.txt» тем временем изменили на диске. Дождитесь синхронизации и выберите снова';
    const fake = installFake()
      .on('conflicts_list', ok([PLAN, BUDGET]))
      .on('conflict_resolve', (args) => (args.path === PLAN.path ? fail(refusal) : ok()));
    render(<ConflictsCard />);
    await opened();
    const all = screen.getByText('Для всех сразу:').parentElement!;
    fireEvent.click(within(all).getByText('Оставить с диска'));
    expect(await screen.findByRole('alert')).toHaveProperty('textContent', refusal);
    expect(fake.argsOf('conflict_resolve')).toEqual([{ path: PLAN.path, copy: PLAN.copy, keep: 'drive' }]);

    fake.on('conflict_resolve', ok());
    fireEvent.click(within(all).getByText('Оставить обе'));
    await waitFor(() => expect(fake.argsOf('conflict_resolve')).toHaveLength(3));
    expect(fake.argsOf('conflict_resolve').slice(1).map((a) => a.copy)).toEqual([PLAN.copy, BUDGET.copy]);
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
  });

  it('reads the list again on every status event and hides when none are left', async () => {
    let answer: ConflictPair[] = [PLAN];
    const fake = installFake().on('conflicts_list', () => ok(answer));
    const { container } = render(<ConflictsCard />);
    expect(await screen.findByText('Конфликты: 1')).toBeTruthy();
    answer = [];
    await act(() => fake.emit('status', statusRecord({ state: 'idle' })));
    await waitFor(() => expect(container.textContent).toBe(''));
    expect(fake.argsOf('conflicts_list')).toHaveLength(2);
  });
});
