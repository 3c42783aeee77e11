import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake } from '../test/fake-backend';
import { statusRecord, updateState } from '../test/records';
import { MainScreen, type TabEntry } from './MainScreen';

const stubTabs: TabEntry[] = [
  { name: 'sync', title: 'Синхронизация', content: () => <p>sync-content</p> },
  { name: 'backup', title: 'Резервная копия', content: () => <p>backup-content</p> },
  { name: 'safe', title: 'Сейф', content: () => <p>safe-content</p> },
];

describe('MainScreen', () => {
  it.each([
    [null, 'sync-content'],
    ['backup', 'backup-content'],
    ['safe', 'safe-content'],
    ['settings', 'sync-content'],
  ])('stored tab %j opens %s', (stored, content) => {
    installFake();
    if (stored) window.localStorage.setItem('korvel-tab', stored);
    render(<MainScreen status={statusRecord()} tabs={stubTabs} />);
    expect(screen.getByText(content)).toBeTruthy();
  });

  it('remembers the chosen tab', () => {
    installFake();
    render(<MainScreen status={statusRecord()} tabs={stubTabs} />);
    fireEvent.click(screen.getByRole('tab', { name: 'Сейф' }));
    expect(screen.getByText('safe-content')).toBeTruthy();
    expect(screen.getByRole('tab', { name: 'Сейф' }).getAttribute('aria-selected')).toBe('true');
    expect(window.localStorage.getItem('korvel-tab')).toBe('safe');
  });

  it('offers the three tabs in order and opens the stored one', () => {
    installFake().on('backup_state', () => new Promise(() => {}));
    window.localStorage.setItem('korvel-tab', 'backup');
    render(<MainScreen status={statusRecord({ message: 'Всё синхронизировано' })} />);
    expect(screen.getAllByRole('tab').map((tab) => tab.textContent)).toEqual(['Синхронизация', 'Резервная копия', 'Сейф']);
    expect(screen.getByRole('tab', { name: 'Резервная копия' }).getAttribute('aria-selected')).toBe('true');
  });

  it('shows the account name, or the e-mail without one', () => {
    installFake();
    const { rerender } = render(<MainScreen status={statusRecord({ name: 'Юлия', email: 'u@example.ru' })} tabs={stubTabs} />);
    expect(screen.getByTitle('u@example.ru').textContent).toBe('Юлия');
    rerender(<MainScreen status={statusRecord({ name: null, email: 'u@example.ru' })} tabs={stubTabs} />);
    expect(screen.getByTitle('u@example.ru').textContent).toBe('u@example.ru');
  });

  it('shows the version once the update record has arrived', async () => {
    const fake = installFake().on('update_state', () => new Promise(() => {}));
    render(<MainScreen status={statusRecord()} tabs={stubTabs} />);
    expect(screen.queryByText(/^Версия/)).toBeNull();
    act(() => fake.emit('update', updateState({ current: '0.4.2' })));
    expect(screen.getByText('Версия 0.4.2')).toBeTruthy();
  });

  it('stays quiet when the update record cannot be read', async () => {
    const fake = installFake().on('update_state', fail('Неизвестная команда'));
    render(<MainScreen status={statusRecord()} tabs={stubTabs} />);
    await waitFor(() => expect(fake.argsOf('update_state')).toHaveLength(1));
    expect(screen.queryByText(/^Версия/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('signs out from the footer', async () => {
    const fake = installFake().on('logout', fail('нет связи'));
    render(<MainScreen status={statusRecord({ folder: '/home/u/Korvel' })} tabs={stubTabs} />);
    expect(screen.getByTitle('/home/u/Korvel')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Выйти' }));
    await waitFor(() => expect(fake.argsOf('logout')).toEqual([{}]));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
