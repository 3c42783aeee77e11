// The tab «Синхронизация»: status, the buttons that steer sync, the company
// note, the conflicts, the files deleted on the computer and the recent
// changes.
import { Building2, ExternalLink, Folder, FolderTree, Pause, Play, RefreshCw } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call } from '../backend';
import type { StatusRecord } from '../types';
import { ConfirmDialog } from './ConfirmDialog';
import { ConflictsCard } from './ConflictsCard';
import { PendingCard } from './PendingCard';
import { RecentList } from './RecentList';
import { SelectFoldersDialog } from './SelectFoldersDialog';
import { StatusCard } from './StatusCard';
import { Button, Notice } from './ui';

// The tab's commands show their effect through the next status event; their
// errors are not shown.
function run(command: string, args: Record<string, unknown> = {}) {
  void call(command, args).catch(() => {});
}

export function SyncTab({ status }: { status: StatusRecord }) {
  const paused = status.state === 'paused';
  const warning = status.state === 'warning';
  // The paths of the open deletion dialog.
  const [deleting, setDeleting] = useState<string[] | null>(null);
  const [choosing, setChoosing] = useState(false);
  return (
    <div class="stack">
      <StatusCard status={status} />
      {warning && (
        <Button kind="primary" big onClick={() => run('allow_mass_change')}>
          Это мои изменения, продолжить
        </Button>
      )}
      <div class="button-grid">
        <Button onClick={() => run('open_folder')}>
          <Folder size={18} aria-hidden="true" />
          Открыть папку
        </Button>
        <Button onClick={() => run('open_web', { page: null })}>
          <ExternalLink size={18} aria-hidden="true" />
          Диск в браузере
        </Button>
        <Button disabled={warning} onClick={() => run('pause', { paused: !paused })}>
          {paused ? <Play size={18} aria-hidden="true" /> : <Pause size={18} aria-hidden="true" />}
          {paused ? 'Продолжить' : 'Пауза'}
        </Button>
        <Button disabled={paused || warning} onClick={() => run('sync_now')}>
          <RefreshCw size={18} aria-hidden="true" />
          Проверить
        </Button>
      </div>
      <Button onClick={() => setChoosing(true)}>
        <FolderTree size={18} aria-hidden="true" />
        Выбрать папки
      </Button>
      {status.company && (
        <Notice icon={<Building2 size={20} />}>
          Папки компании «{status.company}» лежат в подпапке «Файлы компании». Удаление в них одобряет владелец компании.
        </Notice>
      )}
      <ConflictsCard />
      {status.pending.length > 0 && <PendingCard pending={status.pending} onDelete={setDeleting} />}
      <RecentList />
      {deleting && (
        <ConfirmDialog names={deleting} onClose={() => setDeleting(null)} />
      )}
      {choosing && <SelectFoldersDialog onClose={() => setChoosing(false)} />}
    </div>
  );
}
