// Small builders for the records the page reads.
import type { SourceView } from '../rules/backup';
import type { PendingItem, StatusRecord, UpdateState } from '../types';

export function statusRecord(change: Partial<StatusRecord> = {}): StatusRecord {
  return {
    state: 'idle',
    message: 'Всё синхронизировано',
    detail: '',
    last_sync: '10:15',
    folder: '/home/u/Korvel',
    email: 'u@example.ru',
    name: 'Юлия',
    server: 'https://drive.example.ru',
    pending: [],
    company: null,
    ...change,
  };
}

export function pendingItems(count: number, kind = 'file'): PendingItem[] {
  return Array.from({ length: count }, (_, i) => ({ path: `f${String(i).padStart(3, '0')}.txt`, kind }));
}

export function updateState(change: Partial<UpdateState> = {}): UpdateState {
  return { current: '0.4.1', available: null, ready: false, installing: false, error: '', manual: false, ...change };
}

// A backup source added and not yet copied.
export function sourceView(change: Partial<SourceView> = {}): SourceView {
  return {
    id: 1,
    path: '/home/u/Документы',
    name: 'Документы',
    kind: 'folder',
    every_hours: 1,
    remote_id: null,
    last_ok: null,
    files: 0,
    bytes: 0,
    gone: 0,
    state: 'waiting',
    message: '',
    ...change,
  };
}
