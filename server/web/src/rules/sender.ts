// Which device sent a version, as the versions list names it.
import type { Version } from '../types';

export const WEB_SENDER = 'Браузер';

// The device's name; «Браузер» for the web pages (device 0); a device that
// has been disconnected since has no name any more; versions stored before
// senders were recorded show none.
export function senderLabel(version: Pick<Version, 'device_id' | 'device_name'>): string {
  if (version.device_id === null || version.device_id === undefined) return '';
  if (version.device_id === 0) return WEB_SENDER;
  return version.device_name ?? 'Отключённое устройство';
}
