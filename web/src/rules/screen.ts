// Which screen the window shows, and the remembered tab of the main screen.
import type { StatusRecord } from '../types';

export type Screen = 'empty' | 'login' | 'setup' | 'main';

export function chooseScreen(status: StatusRecord | null): Screen {
  if (!status) return 'empty';
  if (status.state === 'login') return 'login';
  if (status.state === 'setup' || !status.folder) return 'setup';
  return 'main';
}

export type TabName = 'sync' | 'backup' | 'safe';

export const TAB_KEY = 'korvel-tab';
const TAB_NAMES: readonly TabName[] = ['sync', 'backup', 'safe'];

// The stored tab; anything missing, unreadable or unknown means `sync`.
export function readTab(): TabName {
  try {
    const value = window.localStorage.getItem(TAB_KEY);
    return TAB_NAMES.find((name) => name === value) ?? 'sync';
  } catch {
    return 'sync';
  }
}

export function storeTab(tab: TabName): void {
  try {
    window.localStorage.setItem(TAB_KEY, tab);
  } catch {
    // Storage may be unavailable; the choice then lasts only this session.
  }
}
