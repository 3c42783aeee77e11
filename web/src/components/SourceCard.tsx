// One backup source: its name and path, state, message, totals, schedule
// and actions, and the dialog that stops copying it.
import {
  CircleCheck,
  Clock,
  CloudOff,
  Database,
  ExternalLink,
  Folder,
  FolderOpen,
  RefreshCw,
  TriangleAlert,
  X,
} from 'lucide-preact';
import type { LucideIcon } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call } from '../backend';
import { filesLine, SCHEDULES, sourceLook, stateLine, type SourceIcon, type SourceView } from '../rules/backup';
import { RestoreButton, RestoreLine, useRestore } from './SourceRestore';
import { Button, IconButton } from './ui';

const ICONS: Record<SourceIcon, LucideIcon> = {
  clock: Clock,
  sync: RefreshCw,
  check: CircleCheck,
  'cloud-off': CloudOff,
  alert: TriangleAlert,
};

// The card's commands show their effect through the next `backup` event;
// their errors are not shown.
function run(command: string, args: Record<string, unknown>) {
  void call(command, args).catch(() => {});
}

export function SourceCard({ source, detail }: { source: SourceView; detail: string }) {
  const [removing, setRemoving] = useState(false);
  const look = sourceLook(source);
  const StateIcon = ICONS[look.icon];
  const KindIcon = source.kind === '1c' ? Database : Folder;
  const line = stateLine(source, detail);
  const running = source.state === 'running';
  const { restore, start, dismiss } = useRestore(source);
  return (
    <section class="card source-card" data-state={source.state}>
      <div class="source-head">
        <KindIcon size={20} class="tone-accent" aria-hidden="true" />
        <div class="source-names">
          <strong class="one-line" title={source.name}>
            {source.name}
          </strong>
          <span class="small muted one-line" title={source.path}>
            {source.path}
          </span>
        </div>
        <IconButton label="Убрать из копии" icon={X} onClick={() => setRemoving(true)} />
      </div>
      <div class={look.redText ? 'source-state tone-red' : 'source-state'} data-tone={look.tone}>
        <StateIcon size={15} class={`tone-${look.tone}${look.spinning ? ' spin' : ''}`} aria-hidden="true" />
        <span class="one-line" title={line.text}>
          {line.text}
          {line.last && <span class="muted">{line.last}</span>}
        </span>
      </div>
      {source.message && <div class="source-message small">{source.message}</div>}
      <p class="small muted">{filesLine(source)}</p>
      {source.state === 'warning' && (
        <Button kind="primary" onClick={() => run('backup_allow', { id: source.id })}>
          Это мои изменения, продолжить
        </Button>
      )}
      <div class="source-actions">
        <select
          class="input source-every"
          title="Как часто копировать"
          aria-label="Как часто копировать"
          value={String(source.every_hours)}
          onChange={(event) =>
            run('backup_every', { id: source.id, hours: Number((event.currentTarget as HTMLSelectElement).value) })
          }
        >
          {SCHEDULES.map((choice) => (
            <option key={choice.hours} value={String(choice.hours)}>
              {choice.title}
            </option>
          ))}
        </select>
        <Button
          class="btn-compact"
          title="Скопировать сейчас"
          disabled={running}
          onClick={() => run('backup_run', { id: source.id })}
        >
          <RefreshCw size={16} aria-hidden="true" /> Сейчас
        </Button>
        <RestoreButton source={source} restore={restore} start={() => void start()} />
        <IconButton
          label="Копия на диске"
          icon={ExternalLink}
          onClick={() => run('backup_open', { id: source.id, remote: true })}
        />
        <IconButton
          label="Папка на компьютере"
          icon={FolderOpen}
          onClick={() => run('backup_open', { id: source.id, remote: false })}
        />
      </div>
      <RestoreLine restore={restore} dismiss={dismiss} />
      {removing && (
        <div class="overlay">
          <div class="dialog" role="dialog" aria-modal="true" aria-labelledby={`remove-${source.id}`}>
            <h2 id={`remove-${source.id}`}>Больше не копировать «{source.name}»?</h2>
            <p class="muted">
              Новые изменения перестанут попадать на диск. Уже сделанная копия останется на диске, удалить её можно в
              браузере с подтверждениями.
            </p>
            <div class="dialog-buttons">
              <Button onClick={() => setRemoving(false)}>Отмена</Button>
              <Button kind="danger" onClick={() => run('backup_remove', { id: source.id })}>
                Не копировать
              </Button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
