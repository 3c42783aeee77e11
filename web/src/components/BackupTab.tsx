// The tab «Резервная копия»: every backup source with its state, and the
// dialogs to add and remove sources. It follows the `backup` event.
import { Plus, RefreshCw, ShieldCheck } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { call, onEvent } from '../backend';
import { footnote, type BackupOverview } from '../rules/backup';
import { AddSourceDialog } from './AddSourceDialog';
import { SourceCard } from './SourceCard';
import { Button } from './ui';

export function BackupTab() {
  const [overview, setOverview] = useState<BackupOverview | null>(null);
  const [adding, setAdding] = useState(false);

  useEffect(() => {
    let live = true;
    const stop = onEvent('backup', (payload) => setOverview(payload as BackupOverview));
    call<BackupOverview>('backup_state').then(
      (record) => live && setOverview(record),
      () => {
        // Nothing to draw until a record arrives.
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, []);

  if (!overview) return null;
  const sources = overview.sources;
  return (
    <div class="stack">
      {sources.length === 0 ? (
        <section class="card backup-intro">
          <ShieldCheck size={28} class="tone-green" aria-hidden="true" />
          <h2>Резервная копия компьютера</h2>
          <p class="muted">
            Документы, рабочий стол и базы 1С будут сами копироваться на диск. Если компьютер сломается или его
            зашифрует вирус, файлы останутся на диске.
          </p>
          <Button kind="primary" big onClick={() => setAdding(true)}>
            <Plus size={18} aria-hidden="true" />
            Выбрать, что копировать
          </Button>
        </section>
      ) : (
        <>
          {sources.map((source) => (
            <SourceCard key={source.id} source={source} detail={overview.detail} />
          ))}
          <div class="dialog-buttons">
            <Button onClick={() => setAdding(true)}>
              <Plus size={18} aria-hidden="true" />
              Добавить папку
            </Button>
            <Button onClick={() => void call('backup_run', { id: null }).catch(() => {})}>
              <RefreshCw size={18} aria-hidden="true" />
              Копировать всё
            </Button>
          </div>
        </>
      )}
      <p class="small muted">{footnote(overview.device)}</p>
      {adding && <AddSourceDialog sources={sources} onClose={() => setAdding(false)} />}
    </div>
  );
}
