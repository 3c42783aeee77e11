// Small dialogs of the file list: a name (new folder, rename) and a folder to
// move into.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine, Field } from '../../../../web/src/components/ui';
import { errorText } from '../api';
import { loadFolder, loadTop } from '../drive';
import { COMPANY_FOLDERS, MY_DRIVE, writable, type Place } from '../rules/place';
import type { FolderItem, Top } from '../types';

export function NameDialog(props: { title: string; initial: string; action: string; onDone: (name: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState(props.initial);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);

  async function submit(event: Event) {
    event.preventDefault();
    setWaiting(true);
    setError('');
    try {
      await props.onDone(name.trim());
    } catch (failure) {
      setError(errorText(failure));
      setWaiting(false);
    }
  }

  return (
    <div class="overlay">
      <div class="dialog" role="dialog" aria-modal="true" aria-label={props.title}>
      <form class="stack" onSubmit={submit}>
        <h2>{props.title}</h2>
        <Field id="name-input" label="Название" focus value={name} onInput={(e) => setName(e.currentTarget.value)} />
        <ErrorLine text={error} />
        <div class="dialog-buttons">
          <Button onClick={props.onClose}>Отмена</Button>
          <Button type="submit" kind="primary" disabled={waiting || !name.trim()}>
            {props.action}
          </Button>
        </div>
      </form>
      </div>
    </div>
  );
}

// Walks the folders from where the item is; it moves into the folder shown.
export function MoveDialog(props: { item: FolderItem; from: Place; onDone: (parentId: number | null) => Promise<void>; onClose: () => void }) {
  const [place, setPlace] = useState<Place>(props.from);
  const [top, setTop] = useState<Top | null>(null);
  const [path, setPath] = useState<FolderItem[]>([]);
  const [folders, setFolders] = useState<FolderItem[]>([]);
  const [error, setError] = useState('');

  useEffect(() => {
    setError('');
    const shown = (items: FolderItem[]) => setFolders(items.filter((i) => i.kind === 'folder' && i.id !== props.item.id));
    if (place.kind === 'folder') {
      loadFolder(place.id).then((out) => {
        setPath(out.path);
        shown(out.items);
      }, (failure) => setError(errorText(failure)));
    } else {
      loadTop().then((answer) => {
        setTop(answer);
        setPath([]);
        shown(place.kind === 'company' ? answer.company?.items ?? [] : answer.items);
      }, (failure) => setError(errorText(failure)));
    }
  }, [place]);

  const here = place.kind === 'folder' ? path[path.length - 1]?.name ?? '' : place.kind === 'company' ? COMPANY_FOLDERS : MY_DRIVE;
  const up: Place | null =
    place.kind === 'folder' ? (path.length > 1 ? { kind: 'folder', id: path[path.length - 2].id } : top?.company?.items.some((i) => i.id === path[0]?.id) ? { kind: 'company' } : { kind: 'top' }) : place.kind === 'company' ? { kind: 'top' } : null;
  const allowed = !!top && writable(place, path, top);

  return (
    <div class="overlay">
      <div class="dialog stack" role="dialog" aria-modal="true" aria-label="Переместить">
        <h2>Переместить «{props.item.name}»</h2>
        <p class="muted">Папка: {here}</p>
        <ul class="move-list">
          {up && (
            <li>
              <button type="button" class="entry-name" onClick={() => setPlace(up)}>
                ..
              </button>
            </li>
          )}
          {place.kind === 'top' && top?.company && (
            <li>
              <button type="button" class="entry-name" onClick={() => setPlace({ kind: 'company' })}>
                {COMPANY_FOLDERS}
              </button>
            </li>
          )}
          {folders.map((folder) => (
            <li key={folder.id}>
              <button type="button" class="entry-name" onClick={() => setPlace({ kind: 'folder', id: folder.id })}>
                {folder.name}
              </button>
            </li>
          ))}
        </ul>
        <ErrorLine text={error} />
        <div class="dialog-buttons">
          <Button onClick={props.onClose}>Отмена</Button>
          <Button kind="primary" disabled={!allowed}
            onClick={() => props.onDone(place.kind === 'folder' ? place.id : null).catch((failure) => setError(errorText(failure)))}>
            Переместить сюда
          </Button>
        </div>
      </div>
    </div>
  );
}
