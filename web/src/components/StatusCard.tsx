// The sync status: an icon and tone for the state, the headline, the detail
// and the time of the last check.
import { CircleCheck, CloudOff, Folder, Pause, RefreshCw, TriangleAlert } from 'lucide-preact';
import type { LucideIcon } from 'lucide-preact';
import { lastCheck, statusHeadline, statusLook, type StatusIcon } from '../rules/status';
import type { StatusRecord } from '../types';

const ICONS: Record<StatusIcon, LucideIcon> = {
  'cloud-off': CloudOff,
  folder: Folder,
  check: CircleCheck,
  sync: RefreshCw,
  pause: Pause,
  alert: TriangleAlert,
};

export function StatusCard({ status }: { status: StatusRecord }) {
  const look = statusLook(status);
  const Icon = ICONS[look.icon];
  const checked = lastCheck(status);
  return (
    <section class={`card status-card card-${look.cardTone}`} data-tone={look.cardTone} aria-live="polite">
      <Icon size={28} class={`status-icon tone-${look.iconTone}${look.spinning ? ' spin' : ''}`} aria-hidden="true" />
      <div class="status-text">
        <strong class="status-message">{statusHeadline(status)}</strong>
        {status.detail && <span class={look.cardTone === 'red' ? 'status-detail wrap' : 'status-detail'} title={status.detail}>{status.detail}</span>}
        {checked && <span class="small muted">{checked}</span>}
      </div>
    </section>
  );
}
