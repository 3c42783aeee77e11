// The dialog «Что копировать»: suggested folders and 1C bases not yet
// copied, and any other folder through the system's chooser.
import { Database, Folder, FolderPlus, Plus } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText, shellPick } from '../backend';
import { notAdded, type BackupSuggestions, type SourceView } from '../rules/backup';
import { formatSize } from '../rules/format';
import { Button, ErrorLine } from './ui';

export function AddSourceDialog({ sources, onClose }: { sources: SourceView[]; onClose: () => void }) {
  const [suggestions, setSuggestions] = useState<BackupSuggestions | null>(null);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    call<BackupSuggestions>('backup_suggestions').then(
      (answer) => live.current && setSuggestions(answer),
      () => live.current && setSuggestions({ folders: [], bases: [] }),
    );
    return () => {
      live.current = false;
    };
  }, []);

  async function add(path: string, kind: string, name: string | null) {
    setWaiting(true);
    setError('');
    try {
      await call('backup_add', { path, kind, name });
      if (live.current) onClose();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setWaiting(false);
    }
  }

  async function pickOther() {
    let chosen: string[] = [];
    try {
      chosen = await shellPick({ title: 'Папка для резервной копии', multiple: false, directory: true });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (chosen.length > 0) await add(chosen[0], 'folder', null);
  }

  const folders = suggestions ? notAdded(suggestions.folders, sources) : [];
  const bases = suggestions ? notAdded(suggestions.bases, sources) : [];
  return (
    <div class="overlay">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="add-source-title">
        {!suggestions && <p class="muted">Ищем папки и базы 1С…</p>}
        <h2 id="add-source-title">Что копировать</h2>
        {folders.map((folder) => (
          <button
            type="button"
            class="choice-row"
            key={folder.path}
            disabled={waiting}
            onClick={() => void add(folder.path, 'folder', folder.title)}
          >
            <Folder size={20} class="tone-accent" aria-hidden="true" />
            <span class="choice-text">
              <strong>{folder.title}</strong>
              <span class="small muted one-line">{folder.path}</span>
            </span>
            <Plus size={18} aria-hidden="true" />
          </button>
        ))}
        {bases.length > 0 && (
          <>
            <h3>Базы 1С на этом компьютере</h3>
            {bases.map((base) => (
              <button
                type="button"
                class="choice-row"
                key={base.path}
                disabled={waiting}
                onClick={() => void add(base.path, '1c', base.name)}
              >
                <Database size={20} class="tone-accent" aria-hidden="true" />
                <span class="choice-text">
                  <strong>{base.name}</strong>
                  <span class="small muted one-line">
                    {base.size === null ? 'файл базы не найден' : formatSize(base.size)} · {base.path}
                  </span>
                </span>
                <Plus size={18} aria-hidden="true" />
              </button>
            ))}
            <p class="small muted">
              Базу 1С нельзя честно скопировать, пока в ней работают. Программа ждёт, когда из базы выйдут все, и
              копирует её целиком. По умолчанию раз в сутки.
            </p>
          </>
        )}
        <Button disabled={waiting} onClick={() => void pickOther()}>
          <FolderPlus size={18} aria-hidden="true" /> Другая папка…
        </Button>
        <ErrorLine text={error} />
        <Button kind="text" onClick={onClose}>
          Закрыть
        </Button>
      </div>
    </div>
  );
}
