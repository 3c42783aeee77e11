import { act, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFake } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import { MainScreen, type TabEntry } from './MainScreen';

const stubTabs: TabEntry[] = [
  { name: 'sync', title: 'Синхронизация', content: () => <p>sync-content</p> },
  { name: 'backup', title: 'Резервная копия', content: () => <p>backup-content</p> },
];

// A click on a desktop notice arrives as `open_tab`.
describe('open_tab', () => {
  it('switches to the named tab and remembers it; an unknown name changes nothing', () => {
    const fake = installFake();
    window.localStorage.removeItem('korvel-tab');
    render(<MainScreen status={statusRecord()} tabs={stubTabs} />);
    expect(screen.getByText('sync-content')).toBeTruthy();
    act(() => fake.emit('open_tab', { tab: 'backup' }));
    expect(screen.getByText('backup-content')).toBeTruthy();
    expect(window.localStorage.getItem('korvel-tab')).toBe('backup');
    act(() => fake.emit('open_tab', { tab: 'settings' }));
    expect(screen.getByText('backup-content')).toBeTruthy();
  });
});
