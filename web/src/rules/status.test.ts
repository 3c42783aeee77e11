import { describe, expect, it } from 'vitest';
import { statusRecord } from '../test/records';
import { lastCheck, statusHeadline, statusLook } from './status';

describe('statusLook', () => {
  it.each([
    ['login', [], 'cloud-off', 'neutral', 'neutral', false],
    ['setup', [], 'folder', 'neutral', 'neutral', false],
    ['idle', [], 'check', 'green', 'neutral', false],
    ['idle', [{ path: 'a', kind: 'file' }], 'check', 'green', 'yellow', false],
    ['syncing', [], 'sync', 'accent', 'neutral', true],
    ['paused', [], 'pause', 'neutral', 'neutral', false],
    ['offline', [], 'cloud-off', 'yellow', 'yellow', false],
    ['warning', [], 'alert', 'red', 'red', false],
    ['error', [], 'alert', 'red', 'red', false],
  ])('%s with %j pending', (state, pending, icon, iconTone, cardTone, spinning) => {
    expect(statusLook(statusRecord({ state, pending }))).toEqual({ icon, iconTone, cardTone, spinning });
  });
});

describe('lastCheck', () => {
  it.each(['syncing', 'paused', 'offline', 'error', 'warning'])('is hidden in %s', (state) => {
    expect(lastCheck(statusRecord({ state, last_sync: '09:41' }))).toBeNull();
  });

  it('is shown in idle once a sync has finished', () => {
    expect(lastCheck(statusRecord({ state: 'idle', last_sync: '09:41' }))).toBe('Проверено в 09:41');
    expect(lastCheck(statusRecord({ state: 'idle', last_sync: null }))).toBeNull();
  });
});

it('an empty message reads as syncing', () => {
  expect(statusHeadline(statusRecord({ message: '' }))).toBe('Синхронизация');
  expect(statusHeadline(statusRecord({ message: 'Нет связи с диском' }))).toBe('Нет связи с диском');
});
