// The card «Удалено на компьютере»: items gone from the computer but kept on
// the drive, each to bring back or to delete on the drive too.
import { FileText, Folder, RotateCcw, Trash2 } from 'lucide-preact';
import { call } from '../backend';
import type { PendingItem } from '../types';
import { Button, IconButton } from './ui';

// The list shows this many rows; the all-buttons still act on every item.
export const LISTED_PENDING = 50;

function restore(paths: string[]) {
  void call('restore', { paths }).catch(() => {});
}

// `onDelete` opens the deletion dialog for the given paths; the tab holds it,
// so it stays open when the deleted items leave this list.
export function PendingCard({ pending, onDelete }: { pending: PendingItem[]; onDelete: (paths: string[]) => void }) {
  const all = pending.map((item) => item.path);

  return (
    <section class="card pending-card">
      <h2>Удалено на компьютере</h2>
      <p class="small muted">
        На диске эти файлы сохранены. Верните их или удалите и на диске: для этого нужны код с телефона и из почты.
      </p>
      <ul class="pending-list">
        {pending.slice(0, LISTED_PENDING).map((item) => (
          <li class="pending-row" key={item.path}>
            {item.kind === 'folder' ? (
              <Folder size={18} class="tone-accent" aria-hidden="true" />
            ) : (
              <FileText size={18} class="muted" aria-hidden="true" />
            )}
            <span class="pending-path" title={item.path}>
              {item.path}
            </span>
            <IconButton label="Вернуть на компьютер" icon={RotateCcw} onClick={() => restore([item.path])} />
            <IconButton label="Удалить на диске" icon={Trash2} danger onClick={() => onDelete([item.path])} />
          </li>
        ))}
      </ul>
      {pending.length >= 2 && (
        <div class="pending-actions">
          <Button onClick={() => restore(all)}>
            <RotateCcw size={18} aria-hidden="true" />
            Вернуть всё
          </Button>
          <Button kind="text-danger" onClick={() => onDelete(all)}>
            Удалить всё на диске
          </Button>
        </div>
      )}
    </section>
  );
}
