// How the status card looks for each sync state.
import type { StatusRecord } from '../types';

export type StatusIcon = 'cloud-off' | 'folder' | 'check' | 'sync' | 'pause' | 'alert';
export type Tone = 'neutral' | 'green' | 'accent' | 'yellow' | 'red';

export interface StatusLook {
  icon: StatusIcon;
  iconTone: Tone;
  cardTone: Tone;
  spinning: boolean;
}

export function statusLook(status: StatusRecord): StatusLook {
  const look = (icon: StatusIcon, iconTone: Tone, cardTone: Tone = 'neutral', spinning = false) => ({
    icon,
    iconTone,
    cardTone,
    spinning,
  });
  switch (status.state) {
    case 'login':
      return look('cloud-off', 'neutral');
    case 'setup':
      return look('folder', 'neutral');
    case 'idle':
      return look('check', 'green', status.pending.length > 0 ? 'yellow' : 'neutral');
    case 'syncing':
      return look('sync', 'accent', 'neutral', true);
    case 'paused':
      return look('pause', 'neutral');
    case 'offline':
      return look('cloud-off', 'yellow', 'yellow');
    case 'warning':
    case 'error':
      return look('alert', 'red', 'red');
    default:
      return look('sync', 'neutral');
  }
}

export function statusHeadline(status: StatusRecord): string {
  return status.message || 'Синхронизация';
}

// "Проверено в …" belongs to a finished check only.
export function lastCheck(status: StatusRecord): string | null {
  return status.state === 'idle' && status.last_sync ? `Проверено в ${status.last_sync}` : null;
}
