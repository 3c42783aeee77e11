import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake, ok } from '../test/fake-backend';
import { pendingItems, statusRecord } from '../test/records';
import { SyncTab } from './SyncTab';

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('SyncTab', () => {
  it.each([
    ['idle', true],
    ['syncing', false],
    ['paused', false],
    ['offline', false],
    ['error', false],
    ['warning', false],
  ])('in %s "Проверено в …" shown: %s', (state, shown) => {
    installFake();
    render(<SyncTab status={statusRecord({ state, last_sync: '09:41' })} />);
    expect(screen.queryByText('Проверено в 09:41') !== null).toBe(shown);
  });

  it('tones the card by state', () => {
    installFake();
    const { container, rerender } = render(<SyncTab status={statusRecord({ state: 'idle' })} />);
    const tone = () => container.querySelector('.status-card')?.getAttribute('data-tone');
    expect(tone()).toBe('neutral');
    rerender(<SyncTab status={statusRecord({ state: 'idle', pending: pendingItems(3) })} />);
    expect(tone()).toBe('yellow');
    rerender(<SyncTab status={statusRecord({ state: 'error', message: 'Ошибка синхронизации' })} />);
    expect(tone()).toBe('red');
  });

  it('steers sync with the four buttons, ignoring their errors', async () => {
    const fake = installFake().on('open_folder', fail('Папка не выбрана'));
    render(<SyncTab status={statusRecord({ state: 'idle' })} />);
    fireEvent.click(button('Открыть папку'));
    fireEvent.click(button('Диск в браузере'));
    fireEvent.click(button('Пауза'));
    fireEvent.click(button('Проверить'));
    await waitFor(() =>
      expect(fake.calls).toEqual([
        { command: 'conflicts_list', args: {} },
        { command: 'recent', args: {} },
        { command: 'open_folder', args: {} },
        { command: 'open_web', args: { page: null } },
        { command: 'pause', args: { paused: true } },
        { command: 'sync_now', args: {} },
      ]),
    );
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('paused: offers "Продолжить" and cannot check', () => {
    const fake = installFake();
    render(<SyncTab status={statusRecord({ state: 'paused', message: 'Синхронизация на паузе' })} />);
    expect(button('Проверить').disabled).toBe(true);
    fireEvent.click(button('Продолжить'));
    expect(fake.argsOf('pause')).toEqual([{ paused: false }]);
  });

  it('warning: pause and check are off and the big button allows the changes', () => {
    const fake = installFake();
    render(<SyncTab status={statusRecord({ state: 'warning', message: 'Изменено сразу 73 файлов', detail: 'x' })} />);
    expect(button('Пауза').disabled).toBe(true);
    expect(button('Проверить').disabled).toBe(true);
    fireEvent.click(button('Это мои изменения, продолжить'));
    expect(fake.argsOf('allow_mass_change')).toEqual([{}]);
  });

  it('names the company folders when the user belongs to a company', () => {
    installFake();
    const { rerender } = render(<SyncTab status={statusRecord({ company: null })} />);
    expect(screen.queryByText(/Папки компании/)).toBeNull();
    rerender(<SyncTab status={statusRecord({ company: 'Ромашка' })} />);
    expect(
      screen.getByText('Папки компании «Ромашка» лежат в подпапке «Файлы компании». Удаление в них одобряет владелец компании.'),
    ).toBeTruthy();
  });

  it('shows the deleted files only when there are some', () => {
    installFake();
    const { rerender } = render(<SyncTab status={statusRecord()} />);
    expect(screen.queryByText('Удалено на компьютере')).toBeNull();
    rerender(<SyncTab status={statusRecord({ pending: pendingItems(3) })} />);
    expect(screen.getByText('Удалено на компьютере')).toBeTruthy();
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
    expect(button('Вернуть всё')).toBeTruthy();
    expect(button('Удалить всё на диске')).toBeTruthy();
  });

  it('deletes on the drive through the dialog, which outlives the emptied list', async () => {
    const fake = installFake()
      .on('delete_remote', ok({ id: 'c1', state: 'pending', required: ['password'], done: [] }))
      .on('submit_factor', ok({ id: 'c1', state: 'completed', required: ['password'], done: ['password'] }));
    const items = pendingItems(2);
    const { rerender } = render(<SyncTab status={statusRecord({ pending: items })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить всё на диске' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('2 объекта: f000.txt, f001.txt')).toBeTruthy();
    await within(dialog).findByText('Введите пароль от диска');
    fireEvent.input(dialog.querySelector('input')!, { target: { value: 'secret' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Подтвердить' }));
    await within(dialog).findByText('Удалено на диске. Файлы лежат в корзине диска 30 дней.');
    expect(fake.argsOf('delete_remote')).toEqual([{ paths: ['f000.txt', 'f001.txt'] }]);

    // The next cycle clears the list; the outcome stays until "Готово".
    rerender(<SyncTab status={statusRecord({ pending: [] })} />);
    expect(screen.queryByText('Удалено на компьютере')).toBeNull();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Готово' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
