// The open «Сейф»: its folders and files with the names opened here,
// breadcrumbs, download (opened here) and upload (sealed here), a new folder,
// a new phrase, and closing it, which forgets the key.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine, Notice } from '../../../../web/src/components/ui';
import { formatSize } from '../../../../web/src/rules/format';
import { errorText } from '../api';
import { save } from '../drive';
import { formatDate } from '../rules/place';
import type { VaultKeys } from '../vault/keys.js';
import { downloadSafe, listSafe, makeSafeFolder, uploadSafe, type SafeItem, type SafeListing } from '../vault/remote';
import type { MasterKey } from '../vault/safe';
import { NameDialog } from './Dialogs';
import { Crumbs, EntriesTable, EntryName, UploadButton, useDrop } from './Entries';
import { PhraseDialog } from './PhraseDialog';

interface Props {
  keys: VaultKeys;
  master: MasterKey;
  onKeys: (keys: VaultKeys) => void;
  onLock: () => void;
}

export function SafeBrowser({ keys, master, onKeys, onLock }: Props) {
  const rootId = keys.root_id ?? 0;
  const [folderId, setFolderId] = useState(rootId);
  const [listing, setListing] = useState<SafeListing | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [notice, setNotice] = useState('');
  const [dialog, setDialog] = useState<'new-folder' | 'phrase' | null>(null);
  const [version, setVersion] = useState(0);

  useEffect(() => {
    let live = true;
    setError('');
    listSafe(master, rootId, folderId).then(
      (found) => live && setListing(found),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [master, folderId, version]);

  const reload = () => setVersion((v) => v + 1);

  async function sendFiles(files: File[]) {
    if (!listing || busy) return;
    setError('');
    setNotice('');
    try {
      for (const file of files) {
        setBusy(`Шифруем и загружаем «${file.name}»…`);
        // Each file sees the folder as the one before it left it.
        await uploadSafe(master, await listSafe(master, rootId, listing.folder_id), file);
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy('');
      reload();
    }
  }

  async function fetchFile(item: SafeItem) {
    if (busy) return;
    setError('');
    setNotice('');
    setBusy(`Скачиваем и расшифровываем «${item.name}»…`);
    try {
      save(await downloadSafe(master, item), item.name);
    } catch (failure) {
      setError(`«${item.name}»: ${errorText(failure)}`);
    } finally {
      setBusy('');
    }
  }

  const drop = useDrop(!!listing, (files) => void sendFiles(files));
  const crumbs = [
    { label: 'Сейф', open: () => setFolderId(rootId) },
    ...(listing?.path ?? []).map((entry) => ({ label: entry.name, open: () => setFolderId(entry.id) })),
  ];
  return (
    <section class={`files vault-open${drop.dragging ? ' files-drop' : ''}`} {...drop.handlers}>
      <Crumbs crumbs={crumbs} />

      <div class="toolbar">
        <UploadButton disabled={!!busy || !listing} onFiles={(files) => void sendFiles(files)} />
        <Button disabled={!listing} onClick={() => setDialog('new-folder')}>Новая папка</Button>
        <Button onClick={() => setDialog('phrase')}>Сменить фразу</Button>
        <Button kind="text" onClick={onLock}>Закрыть «Сейф»</Button>
      </div>
      {busy && <p class="muted" role="status">{busy}</p>}
      {notice && <Notice tone="green">{notice}</Notice>}
      <ErrorLine text={error} />

      {listing && (
        <EntriesTable>
            {listing.items.map((item) => (
              <tr class={`entry entry-${item.kind}`} key={item.id} data-name={item.name}>
                <td>
                  <EntryName kind={item.kind} name={item.name} onOpen={() => setFolderId(item.id)} />
                </td>
                <td class="muted small">{item.kind === 'file' ? formatSize(item.size) : ''}</td>
                <td class="muted small">{formatDate(item.updated_at)}</td>
                <td class="entry-actions">
                  {item.kind === 'file' && (
                    <Button kind="text" disabled={!!busy} onClick={() => fetchFile(item)}>
                      Скачать
                    </Button>
                  )}
                </td>
              </tr>
            ))}
        </EntriesTable>
      )}
      {listing && listing.items.length === 0 && <p class="muted empty">Здесь пока пусто</p>}

      {dialog === 'new-folder' && listing && (
        <NameDialog title="Новая папка" initial="" action="Создать" onClose={() => setDialog(null)}
          onDone={async (name) => {
            await makeSafeFolder(master, await listSafe(master, rootId, listing.folder_id), name);
            setDialog(null);
            reload();
          }} />
      )}
      {dialog === 'phrase' && (
        <PhraseDialog keys={keys} master={master} onClose={() => setDialog(null)}
          onDone={(changed) => {
            setDialog(null);
            setNotice('Фраза изменена. Файлы не перешифровывались: теперь «Сейф» открывается новой фразой.');
            onKeys(changed);
          }} />
      )}
    </section>
  );
}
