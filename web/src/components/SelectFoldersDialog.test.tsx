import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { fail, installFake, ok } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import { SelectFoldersDialog } from './SelectFoldersDialog';
import { SyncTab } from './SyncTab';

const FOLDERS = [
  { path: 'Проекты', size: 3 * 1024 * 1024, files: 3 },
  { path: 'Проекты/2024', size: 1024, files: 1 },
  { path: 'Фото', size: 2048, files: 2 },
  { path: 'Файлы компании/Отдел', size: 10, files: 1 },
];

const box = (name: string) => screen.getByRole('checkbox', { name }) as HTMLInputElement;

function fakeDrive(excluded: string[] = []) {
  return installFake().on('drive_folders', ok(FOLDERS)).on('selective_state', ok({ excluded }));
}

describe('SelectFoldersDialog', () => {
  it('shows the tree with sizes, ticked unless left out, partly ticked above what is left out', async () => {
    fakeDrive(['Проекты/2024']);
    render(<SelectFoldersDialog onClose={() => {}} />);
    expect(await screen.findByText('Проекты')).toBeTruthy();
    expect(box('Проекты').checked).toBe(false);
    expect(box('Проекты').indeterminate).toBe(true);
    expect(box('2024').checked).toBe(false);
    expect(box('Фото').checked).toBe(true);
    expect(box('Отдел').checked).toBe(true);
    expect(screen.getByText('3 МБ')).toBeTruthy();
    expect(screen.getByText('2 КБ')).toBeTruthy();
    // The company group has no box of its own.
    expect(screen.getByText('Файлы компании')).toBeTruthy();
    expect(screen.queryByRole('checkbox', { name: 'Файлы компании' })).toBeNull();
  });

  it('saves the folders left out and closes', async () => {
    const fake = fakeDrive();
    const onClose = vi.fn();
    render(<SelectFoldersDialog onClose={onClose} />);
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Фото' }));
    fireEvent.click(box('Отдел'));
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(fake.argsOf('selective_set')).toEqual([{ excluded: ['Файлы компании/Отдел', 'Фото'] }]);
  });

  it('shows the refusal and stays open', async () => {
    fakeDrive().on('selective_set', fail('В папке «Фото» есть изменения, ещё не отправленные на диск'));
    const onClose = vi.fn();
    render(<SelectFoldersDialog onClose={onClose} />);
    fireEvent.click(await screen.findByRole('checkbox', { name: 'Фото' }));
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    expect(await screen.findByText('В папке «Фото» есть изменения, ещё не отправленные на диск')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('collapses and opens a folder', async () => {
    fakeDrive();
    render(<SelectFoldersDialog onClose={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Свернуть Проекты' }));
    expect(screen.queryByRole('checkbox', { name: '2024' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Развернуть Проекты' }));
    expect(box('2024')).toBeTruthy();
  });

  it('opens from the sync tab, whose status says that not all folders are here', async () => {
    fakeDrive(['Фото']);
    render(
      <SyncTab
        status={statusRecord({ state: 'idle', message: 'Всё синхронизировано', detail: 'Не все папки на этом компьютере' })}
      />,
    );
    expect(screen.getByText('Не все папки на этом компьютере')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать папки' }));
    expect(await screen.findByRole('dialog', { name: 'Выбрать папки' })).toBeTruthy();
    expect((await screen.findByRole('checkbox', { name: 'Фото' }) as HTMLInputElement).checked).toBe(false);
  });
});
