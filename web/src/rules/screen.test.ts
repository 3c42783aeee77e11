import { describe, expect, it, vi } from 'vitest';
import { statusRecord } from '../test/records';
import { chooseScreen, readTab, storeTab, TAB_KEY } from './screen';

describe('chooseScreen', () => {
  it('shows nothing before the first record', () => {
    expect(chooseScreen(null)).toBe('empty');
  });

  it.each([
    [{ state: 'login' }, 'login'],
    [{ state: 'login', folder: null }, 'login'],
    [{ state: 'setup' }, 'setup'],
    [{ state: 'idle', folder: '' }, 'setup'],
    [{ state: 'syncing', folder: null }, 'setup'],
    [{ state: 'idle' }, 'main'],
    [{ state: 'warning' }, 'main'],
    [{ state: 'offline' }, 'main'],
  ])('%j → %s', (change, screen) => {
    expect(chooseScreen(statusRecord(change))).toBe(screen);
  });
});

describe('stored tab', () => {
  it.each([
    [null, 'sync'],
    ['sync', 'sync'],
    ['backup', 'backup'],
    ['safe', 'safe'],
    ['settings', 'sync'],
    ['', 'sync'],
  ])('stored %j opens %s', (stored, tab) => {
    if (stored !== null) window.localStorage.setItem(TAB_KEY, stored);
    expect(readTab()).toBe(tab);
  });

  it('is written under korvel-tab', () => {
    storeTab('safe');
    expect(window.localStorage.getItem('korvel-tab')).toBe('safe');
  });

  it('falls back to sync when the storage cannot be read or written', () => {
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const set = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    try {
      expect(readTab()).toBe('sync');
      expect(() => storeTab('backup')).not.toThrow();
    } finally {
      get.mockRestore();
      set.mockRestore();
    }
  });
});
