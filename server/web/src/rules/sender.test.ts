import { describe, expect, it } from 'vitest';
import { senderLabel } from './sender';

describe('the sender of a version', () => {
  it.each([
    [0, null, 'Браузер'],
    [4, 'Ноутбук', 'Ноутбук'],
    [4, null, 'Отключённое устройство'],
    [null, null, ''],
  ])('device %j named %j is shown as %j', (device_id, device_name, label) => {
    expect(senderLabel({ device_id, device_name })).toBe(label);
  });
});
