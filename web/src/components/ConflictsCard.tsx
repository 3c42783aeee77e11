// The card «Конфликты: N»: the conflict copies in the sync folder, each
// beside the file it belongs to; opened, it lists the pairs with their sizes
// and dates, and settles one pair or all of them at once.
import { ChevronDown, ChevronUp, Copy } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { call, errorText, onEvent } from '../backend';
import { formatSize } from '../rules/format';
import '../styles/conflicts.css';
import type { ConflictPair, KeepChoice } from '../types';
import { eventTime } from './RecentList';
import { Button, ErrorLine } from './ui';

const CHOICES: { keep: KeepChoice; text: string }[] = [
  { keep: 'mine', text: 'Оставить мою' },
  { keep: 'drive', text: 'Оставить с диска' },
  { keep: 'both', text: 'Оставить обе' },
];

// "12 КБ, 09:07" for a side, or that it is gone.
function side(size: number | null, mtime: number | null): string {
  if (size === null || mtime === null) return 'нет на компьютере';
  return `${formatSize(size)}, ${eventTime(mtime)}`;
}

function Choices({ busy, onChoose }: { busy: boolean; onChoose: (keep: KeepChoice) => void }) {
  return (
    <div class="conflict-choices">
      {CHOICES.map((choice) => (
        <Button key={choice.keep} disabled={busy} onClick={() => onChoose(choice.keep)}>
          {choice.text}
        </Button>
      ))}
    </div>
  );
}

export function ConflictsCard() {
  const [pairs, setPairs] = useState<ConflictPair[]>([]);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const load = () => {
    call<ConflictPair[]>('conflicts_list')
      .then((list) => setPairs(Array.isArray(list) ? list : []))
      .catch(() => {});
  };
  useEffect(() => {
    load();
    // A pass may make or settle conflicts; every status event reads again.
    return onEvent('status', load);
  }, []);

  // One pair after another, so each is settled on what the one before left;
  // the first refusal stops the rest and is shown.
  const settle = async (chosen: ConflictPair[], keep: KeepChoice) => {
    setBusy(true);
    setError('');
    try {
      for (const pair of chosen) await call('conflict_resolve', { path: pair.path, copy: pair.copy, keep });
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
      load();
    }
  };

  if (pairs.length === 0) return null;
  return (
    <section class="card conflicts-card">
      <button type="button" class="conflicts-head plain-button" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Copy size={18} class="tone-accent" aria-hidden="true" />
        <h2>Конфликты: {pairs.length}</h2>
        {open ? <ChevronUp size={18} aria-hidden="true" /> : <ChevronDown size={18} aria-hidden="true" />}
      </button>
      {open && (
        <>
          <p class="small muted">
            Версия, которую вы не оставите, попадёт в корзину компьютера и сохранится в версиях файла на диске, а удаление
            копии будет ждать вашего решения в «Удалено на компьютере».
          </p>
          <ErrorLine text={error} />
          <ul class="conflict-list">
            {pairs.map((pair) => (
              <li class="summary" key={pair.copy}>
                <span class="pending-path" title={pair.path}>
                  {pair.path}
                </span>
                <span class="small muted">
                  {pair.origin?.copy === 'computer' ? 'Моя' : 'Копия'}: {side(pair.copy_size, pair.copy_mtime)}
                </span>
                <span class="small muted">С диска: {side(pair.path_size, pair.path_mtime)}</span>
                <Choices busy={busy} onChoose={(keep) => void settle([pair], keep)} />
              </li>
            ))}
          </ul>
          {pairs.length >= 2 && (
            <div class="conflict-all">
              <span class="small muted">Для всех сразу:</span>
              <Choices busy={busy} onChoose={(keep) => void settle(pairs, keep)} />
            </div>
          )}
        </>
      )}
    </section>
  );
}
