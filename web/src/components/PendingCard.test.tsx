import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFake, ok } from '../test/fake-backend';
import { pendingItems } from '../test/records';
import { PendingCard } from './PendingCard';

describe('PendingCard', () => {
  it('lists the first 50 of 120 items while "Вернуть всё" sends all 120', () => {
    const fake = installFake();
    const items = pendingItems(120);
    render(<PendingCard pending={items} />);
    expect(screen.getAllByRole('listitem')).toHaveLength(50);
    expect(screen.queryByText('f050.txt')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Вернуть всё' }));
    expect(fake.argsOf('restore')).toEqual([{ paths: items.map((i) => i.path) }]);
  });

  it('has no all-buttons for one item', () => {
    installFake();
    render(<PendingCard pending={pendingItems(1)} />);
    expect(screen.queryByRole('button', { name: 'Вернуть всё' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Удалить всё на диске' })).toBeNull();
  });

  it('brings one item back from its row', () => {
    const fake = installFake();
    render(<PendingCard pending={[{ path: 'Фото', kind: 'folder' }, { path: 'a/b.txt', kind: 'file' }]} />);
    const row = screen.getByTitle('a/b.txt').closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Вернуть на компьютер' }));
    expect(fake.argsOf('restore')).toEqual([{ paths: ['a/b.txt'] }]);
  });

  it('opens the dialog for one row, or for every item', async () => {
    const fake = installFake().on('delete_remote', () => new Promise(() => {}));
    const items = pendingItems(60);
    const { unmount } = render(<PendingCard pending={items} />);
    const row = screen.getByTitle('f002.txt').closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Удалить на диске' }));
    expect(within(screen.getByRole('dialog')).getByText('f002.txt')).toBeTruthy();
    await waitFor(() => expect(fake.argsOf('delete_remote')).toEqual([{ paths: ['f002.txt'] }]));
    unmount();

    render(<PendingCard pending={items} />);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить всё на диске' }));
    expect(within(screen.getByRole('dialog')).getByText('60 объекта: f000.txt, f001.txt, f002.txt…')).toBeTruthy();
    await waitFor(() => expect(fake.argsOf('delete_remote')[1]).toEqual({ paths: items.map((i) => i.path) }));
  });

  it('closes the dialog when it is done', async () => {
    installFake().on('delete_remote', ok({ id: 'c1', state: 'completed', required: ['password'], done: ['password'] }));
    render(<PendingCard pending={pendingItems(2)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Удалить всё на диске' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Готово' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
