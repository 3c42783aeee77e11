// «Восстановить…» on a source's card: the user picks a folder, the copy on
// the drive is written into it (`backup_restore`), the `restore` events show
// the progress and the end, and the answer the summary or the error.
import { ArchiveArrowDown, CircleCheck, RefreshCw, TriangleAlert, X } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { call, errorText, onEvent, shellPick } from '../backend';
import type { SourceView } from '../rules/backup';
import { IconButton } from './ui';

export type RestoreState = { state: 'running' | 'done' | 'failed'; text: string };

interface RestoreEvent {
  id: number;
  state: string;
  text: string;
}

// The restore of one source: its state and how to start it.
export function useRestore(source: SourceView) {
  const [restore, setRestore] = useState<RestoreState | null>(null);

  useEffect(
    () =>
      // Events alone carry a restore this page did not start: one started
      // before the page was loaded again, or through korvelctl. The last
      // event of a restore is always its end.
      onEvent('restore', (payload) => {
        const event = payload as RestoreEvent;
        if (event.id !== source.id) return;
        if (event.state === 'running' || event.state === 'done' || event.state === 'failed')
          setRestore({ state: event.state, text: event.text });
      }),
    [source.id],
  );

  async function start() {
    let chosen: string[] = [];
    try {
      chosen = await shellPick({ title: 'Куда восстановить копию', multiple: false, directory: true });
    } catch (failure) {
      setRestore({ state: 'failed', text: errorText(failure) });
      return;
    }
    if (chosen.length === 0) return;
    setRestore({ state: 'running', text: 'Восстановление…' });
    try {
      const summary = await call<string>('backup_restore', { id: source.id, folder: chosen[0] });
      setRestore({ state: 'done', text: summary });
    } catch (failure) {
      setRestore({ state: 'failed', text: errorText(failure) });
    }
  }

  return { restore, start, dismiss: () => setRestore(null) };
}

// An icon button like its neighbours, so the card's one row of actions
// still fits the narrow window.
export function RestoreButton({
  source,
  restore,
  start,
}: {
  source: SourceView;
  restore: RestoreState | null;
  start: () => void;
}) {
  return (
    <IconButton
      label="Восстановить…"
      icon={ArchiveArrowDown}
      disabled={source.remote_id === null || restore?.state === 'running'}
      onClick={start}
    />
  );
}

const LOOKS = {
  running: { icon: RefreshCw, tone: 'accent', spin: true },
  done: { icon: CircleCheck, tone: 'green', spin: false },
  failed: { icon: TriangleAlert, tone: 'red', spin: false },
} as const;

export function RestoreLine({ restore, dismiss }: { restore: RestoreState | null; dismiss: () => void }) {
  if (!restore) return null;
  const look = LOOKS[restore.state];
  const Icon = look.icon;
  return (
    <div
      class={restore.state === 'failed' ? 'source-restore source-state tone-red' : 'source-restore source-state'}
      data-restore={restore.state}
    >
      <Icon size={15} class={`tone-${look.tone}${look.spin ? ' spin' : ''}`} aria-hidden="true" />
      <span class="small" role="status">
        {restore.text}
      </span>
      {restore.state !== 'running' && <IconButton label="Скрыть" icon={X} onClick={dismiss} />}
    </div>
  );
}
