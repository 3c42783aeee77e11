// The list «Недавние изменения»: the last events of sync, newest first; a
// click on a row opens the folder that holds the file.
import { ArrowDownToLine, ArrowUpFromLine, Copy, FileX, Trash2 } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, onEvent } from '../backend';
import type { RecentEvent } from '../types';

const ACTIONS: Record<string, { text: string; icon: ComponentType<{ size?: number; class?: string }> }> = {
  sent: { text: 'Отправлено на диск', icon: ArrowUpFromLine },
  received: { text: 'Получено с диска', icon: ArrowDownToLine },
  trash: { text: 'Перемещено в корзину', icon: Trash2 },
  held: { text: 'Удалено на компьютере, на диске сохранено', icon: FileX },
  conflict: { text: 'Конфликт: сохранены обе версии', icon: Copy },
};

// "14:05" for today, "03.12 14:05" for an earlier day.
export function eventTime(seconds: number, now: Date = new Date()): string {
  const at = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  return at.toDateString() === now.toDateString() ? clock : `${two(at.getDate())}.${two(at.getMonth() + 1)} ${clock}`;
}

export function RecentList() {
  const [events, setEvents] = useState<RecentEvent[]>([]);
  useEffect(() => {
    // Every status event may follow a change; the list is read again then.
    const load = () => {
      call<RecentEvent[]>('recent')
        .then((list) => setEvents(Array.isArray(list) ? list : []))
        .catch(() => {});
    };
    load();
    return onEvent('status', load);
  }, []);
  if (events.length === 0) return null;
  return (
    <section class="card recent-card">
      <h2>Недавние изменения</h2>
      <ul class="pending-list">
        {events.map((event, i) => {
          const action = ACTIONS[event.action] ?? { text: event.action, icon: ArrowUpFromLine };
          const Icon = action.icon;
          return (
            <li key={`${event.time}-${i}`}>
              <button
                type="button"
                class="pending-row plain-button"
                title={event.path}
                onClick={() => void call('open_folder', { path: event.path }).catch(() => {})}
              >
                <Icon size={18} class="muted" />
                <span class="pending-path">
                  {event.path}
                  <span class="small muted recent-action">{action.text}</span>
                </span>
                <span class="small muted">{eventTime(event.time)}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
