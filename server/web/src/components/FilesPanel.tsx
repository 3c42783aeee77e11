// The drive as folders and files: breadcrumbs, sizes and dates, and what can
// be done with each entry where the user's access allows it.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine } from '../../../../web/src/components/ui';
import { formatSize } from '../../../../web/src/rules/format';
import { errorText } from '../api';
import { createFolder, download, loadFolder, loadTop, move, rename, save, upload, zipAddress } from '../drive';
import { COMPANY_FOLDERS, crumbs, formatDate, writable, type Place } from '../rules/place';
import type { FolderItem, Top } from '../types';
import { DeleteDialog } from './DeleteDialog';
import { Crumbs, EntriesTable, EntryName, UploadButton, useDrop } from './Entries';
import { MoveDialog, NameDialog } from './Dialogs';
import { VersionsDialog } from './VersionsDialog';

type Dialog =
  | { kind: 'new-folder' }
  | { kind: 'rename'; item: FolderItem }
  | { kind: 'move'; item: FolderItem }
  | { kind: 'delete'; item: FolderItem }
  | { kind: 'versions'; item: FolderItem };

interface Props {
  place: Place;
  demo: boolean;
  onOpen: (place: Place) => void;
}

export function FilesPanel({ place, demo, onOpen }: Props) {
  const [top, setTop] = useState<Top | null>(null);
  const [path, setPath] = useState<FolderItem[]>([]);
  const [items, setItems] = useState<FolderItem[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    let live = true;
    setError('');
    (async () => {
      const answer = await loadTop();
      if (place.kind === 'folder') {
        const out = await loadFolder(place.id);
        return { answer, path: out.path, items: out.items };
      }
      return { answer, path: [], items: place.kind === 'company' ? answer.company?.items ?? [] : answer.items };
    })().then(
      (shown) => {
        if (!live) return;
        setTop(shown.answer);
        setPath(shown.path);
        setItems(shown.items);
      },
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [place, version]);

  const reload = () => setVersion((v) => v + 1);
  const parentId = place.kind === 'folder' ? place.id : null;
  const canChange = !!top && writable(place, path, top);

  async function sendFiles(files: File[]) {
    if (!canChange) return;
    setError('');
    try {
      for (const file of files) {
        setBusy(`Загружаем «${file.name}»…`);
        await upload(file, file.name, parentId);
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy('');
      reload();
    }
  }

  async function fetchFile(item: FolderItem) {
    setError('');
    try {
      save(await download(item.id), item.name);
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  const drop = useDrop(canChange, (files) => void sendFiles(files));

  const done = async (work: Promise<unknown>) => {
    await work;
    setDialog(null);
    reload();
  };

  return (
    <section class={`files${drop.dragging ? ' files-drop' : ''}`} {...drop.handlers}>
      <Crumbs crumbs={top ? crumbs(place, path, top).map((c) => ({ label: c.label, open: () => onOpen(c.place) })) : []} />

      <div class="toolbar">
        {canChange ? (
          <>
            <UploadButton onFiles={(files) => void sendFiles(files)} />
            <Button onClick={() => setDialog({ kind: 'new-folder' })}>Новая папка</Button>
            <span class="muted small">или перетащите файлы сюда</span>
          </>
        ) : (
          top && <span class="muted small read-only">Только чтение</span>
        )}
      </div>
      {busy && <p class="muted" role="status">{busy}</p>}
      <ErrorLine text={error} />

      {items && (
        <EntriesTable>
            {place.kind === 'top' && top?.company && (
              <tr class="entry entry-folder" data-name={COMPANY_FOLDERS}>
                <td>
                  <button type="button" class="entry-name" onClick={() => onOpen({ kind: 'company' })}>
                    {COMPANY_FOLDERS}
                  </button>
                </td>
                <td />
                <td class="muted small">{top.company.name}</td>
                <td />
              </tr>
            )}
            {items.map((item) => (
              <tr class={`entry entry-${item.kind}`} key={item.id} data-name={item.name}>
                <td>
                  <EntryName kind={item.kind} name={item.name} onOpen={() => onOpen({ kind: 'folder', id: item.id })} />
                </td>
                <td class="muted small">{item.kind === 'file' ? formatSize(item.size) : ''}</td>
                <td class="muted small">{formatDate(item.updated_at)}</td>
                <td class="entry-actions">
                  {item.kind === 'file' ? (
                    <>
                      <Button kind="text" onClick={() => fetchFile(item)}>
                        Скачать
                      </Button>
                      <Button kind="text" onClick={() => setDialog({ kind: 'versions', item })}>
                        Версии
                      </Button>
                    </>
                  ) : (
                    <a class="btn btn-text" href={zipAddress(item.id)} download>
                      Скачать папкой
                    </a>
                  )}
                  {canChange && (
                    <>
                      <Button kind="text" onClick={() => setDialog({ kind: 'rename', item })}>Переименовать</Button>
                      <Button kind="text" onClick={() => setDialog({ kind: 'move', item })}>Переместить</Button>
                      <Button kind="text-danger" onClick={() => setDialog({ kind: 'delete', item })}>Удалить</Button>
                    </>
                  )}
                </td>
              </tr>
            ))}
        </EntriesTable>
      )}
      {items && items.length === 0 && !(place.kind === 'top' && top?.company) && <p class="muted empty">Здесь пока пусто</p>}

      {dialog?.kind === 'new-folder' && (
        <NameDialog title="Новая папка" initial="" action="Создать" onClose={() => setDialog(null)}
          onDone={(name) => done(createFolder(name, parentId))} />
      )}
      {dialog?.kind === 'rename' && (
        <NameDialog title="Переименовать" initial={dialog.item.name} action="Сохранить" onClose={() => setDialog(null)}
          onDone={(name) => done(rename(dialog.item.id, name))} />
      )}
      {dialog?.kind === 'move' && (
        <MoveDialog item={dialog.item} from={place} onClose={() => setDialog(null)}
          onDone={(target) => done(move(dialog.item.id, dialog.item.name, target))} />
      )}
      {dialog?.kind === 'versions' && (
        <VersionsDialog item={dialog.item} canChange={canChange} onChanged={reload} onClose={() => setDialog(null)} />
      )}
      {dialog?.kind === 'delete' && (
        <DeleteDialog id={dialog.item.id} name={dialog.item.name} demo={demo}
          onClose={() => {
            setDialog(null);
            reload();
          }} />
      )}
    </section>
  );
}
