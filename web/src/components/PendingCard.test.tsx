import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFake } from '../test/fake-backend';
import { pendingItems } from '../test/records';
import { PendingCard } from './PendingCard';

describe('PendingCard', () => {
  it('lists the first 50 of 120 items while "Вернуть всё" sends all 120', () => {
    const fake = installFake();
    const items = pendingItems(120);
    render(<PendingCard pending={items} onDelete={() => {}} />);
    expect(screen.getAllByRole('listitem')).toHaveLength(50);
    expect(screen.queryByText('f050.txt')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Вернуть всё' }));
    expect(fake.argsOf('restore')).toEqual([{ paths: items.map((i) => i.path) }]);
  });

  it('has no all-buttons for one item', () => {
    installFake();
    render(<PendingCard pending={pendingItems(1)} onDelete={() => {}} />);
    expect(screen.queryByRole('button', { name: 'Вернуть всё' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Удалить всё на диске' })).toBeNull();
  });

  it('brings one item back from its row', () => {
    const fake = installFake();
    render(<PendingCard pending={[{ path: 'Фото', kind: 'folder' }, { path: 'a/b.txt', kind: 'file' }]} onDelete={() => {}} />);
    const row = screen.getByTitle('a/b.txt').closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Вернуть на компьютер' }));
    expect(fake.argsOf('restore')).toEqual([{ paths: ['a/b.txt'] }]);
  });

  it('asks to delete one row, or every item', () => {
    installFake();
    const items = pendingItems(60);
    const asked: string[][] = [];
    render(<PendingCard pending={items} onDelete={(paths) => asked.push(paths)} />);
    const row = screen.getByTitle('f002.txt').closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Удалить на диске' }));
    fireEvent.click(screen.getByRole('button', { name: 'Удалить всё на диске' }));
    expect(asked).toEqual([['f002.txt'], items.map((i) => i.path)]);
  });
});
