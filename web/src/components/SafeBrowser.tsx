// The open Safe: breadcrumbs, the actions, the forms for a new folder and a
// new name, and the decrypted list of the current folder. Every operation
// shows a busy notice, then its success or error; a failure that means the
// Safe was locked meanwhile sends the tab back to its unlock form.
import {
  ChevronRight,
  Download,
  ExternalLink,
  FileText,
  Folder,
  FolderPlus,
  LoaderCircle,
  Lock,
  Pencil,
  Trash2,
  Upload,
} from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, shellPick } from '../backend';
import { formatSize } from '../rules/format';
import { failureShown, openSafeInBrowser } from '../rules/safe';
import type { SafeItem, SafeListing } from '../types';
import { ConfirmDialog } from './ConfirmDialog';
import { Button, ErrorLine, Field, IconButton, Notice } from './ui';

function NameForm({
  id,
  label,
  submit,
  name,
  setName,
  onSubmit,
  onCancel,
}: {
  id: string;
  label: string;
  submit: string;
  name: string;
  setName: (name: string) => void;
  onSubmit: () => void;
  onCancel: () => void;
}) {
  return (
    <form
      class="card safe-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
      }}
    >
      <Field id={id} label={label} required focus value={name} onInput={(event) => setName(event.currentTarget.value)} />
      <div class="safe-form-buttons">
        <Button kind="primary" type="submit">
          {submit}
        </Button>
        <Button onClick={onCancel}>Отмена</Button>
      </div>
    </form>
  );
}

export function SafeBrowser({ onClosed }: { onClosed: () => void }) {
  const [folder, setFolder] = useState<number | null>(null);
  const [listing, setListing] = useState<SafeListing | null>(null);
  // The folder last asked for: a listing that comes in for another one is
  // stale and dropped.
  const asked = useRef<number | null>(null);
  const [busy, setBusy] = useState('');
  const [success, setSuccess] = useState('');
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [folderName, setFolderName] = useState('');
  const [renaming, setRenaming] = useState<SafeItem | null>(null);
  const [newName, setNewName] = useState('');
  const [deleting, setDeleting] = useState<SafeItem | null>(null);

  function failed(failure: unknown) {
    const text = failureShown(failure);
    if (text === null) onClosed();
    else setError(text);
  }

  function load(id: number | null) {
    asked.current = id;
    call<SafeListing>('safe_list', { folderId: id }).then((next) => {
      if (asked.current !== id) return;
      setListing(next);
      setError('');
    }, failed);
  }

  useEffect(() => load(folder), [folder]);

  async function run(busyText: string, operation: () => Promise<string>) {
    setBusy(busyText);
    setSuccess('');
    setError('');
    try {
      setSuccess(await operation());
      load(folder);
    } catch (failure) {
      failed(failure);
    } finally {
      setBusy('');
    }
  }

  async function upload() {
    if (!listing) return;
    const target = listing.folder_id;
    const paths = await shellPick({ title: 'Файлы для «Сейфа»', multiple: true, directory: false }).catch(() => []);
    if (paths.length === 0) return;
    await run('Шифруем и загружаем…', async () => {
      const count = await call<number>('safe_upload', { folderId: target, paths });
      return `Зашифровано и загружено: ${count}`;
    });
  }

  async function download(item: SafeItem) {
    const chosen = await shellPick({ title: `Куда сохранить «${item.name}»`, multiple: false, directory: true }).catch(
      () => [],
    );
    if (chosen.length === 0) return;
    await run(`Скачиваем и расшифровываем «${item.name}»…`, async () => {
      const path = await call<string>('safe_download', {
        nodeId: item.id,
        name: item.name,
        storedSize: item.stored_size,
        folder: chosen[0],
      });
      return `Сохранено: ${path}`;
    });
  }

  function createFolder() {
    if (!listing) return;
    const name = folderName.trim();
    const target = listing.folder_id;
    setCreating(false);
    setFolderName('');
    void run('Создаём папку…', async () => {
      await call('safe_mkdir', { folderId: target, name });
      return `Папка «${name}» создана`;
    });
  }

  function rename() {
    if (!listing || !renaming) return;
    const item = renaming;
    const name = newName.trim();
    const target = listing.folder_id;
    setRenaming(null);
    setNewName('');
    void run('Переименовываем…', async () => {
      await call('safe_rename', { folderId: target, nodeId: item.id, name });
      return `«${item.name}» теперь «${name}»`;
    });
  }

  function lock() {
    call('safe_lock')
      .catch(() => {})
      .finally(onClosed);
  }

  const idle = busy === '';
  // Until the listing of the folder the user is in arrives, the actions would
  // aim at the folder already left.
  const ready = idle && listing !== null && listing.folder_id === (folder ?? listing.root_id);

  return (
    <div class="stack">
      <nav class="crumbs" aria-label="Путь">
        <Button kind="text" onClick={() => setFolder(null)}>
          <Lock size={16} aria-hidden="true" /> Сейф
        </Button>
        {listing?.path.map((entry) => (
          <span class="crumb" key={entry.id}>
            <ChevronRight size={16} class="muted" aria-hidden="true" />
            <Button kind="text" onClick={() => setFolder(entry.id)}>
              {entry.name}
            </Button>
          </span>
        ))}
      </nav>
      <div class="safe-actions">
        <Button kind="primary" disabled={!ready} onClick={() => void upload()}>
          <Upload size={18} aria-hidden="true" />
          Загрузить файлы
        </Button>
        <Button
          disabled={!ready}
          onClick={() => {
            setCreating(true);
            setRenaming(null);
          }}
        >
          <FolderPlus size={18} aria-hidden="true" />
          Папка
        </Button>
        <Button onClick={lock}>
          <Lock size={18} aria-hidden="true" />
          Закрыть
        </Button>
      </div>
      {creating && (
        <NameForm
          id="safe-folder-name"
          label="Название папки"
          submit="Создать"
          name={folderName}
          setName={setFolderName}
          onSubmit={createFolder}
          onCancel={() => {
            setCreating(false);
            setFolderName('');
          }}
        />
      )}
      {renaming && (
        <NameForm
          id="safe-new-name"
          label="Новое имя"
          submit="Сохранить"
          name={newName}
          setName={setNewName}
          onSubmit={rename}
          onCancel={() => {
            setRenaming(null);
            setNewName('');
          }}
        />
      )}
      {busy && <Notice icon={<LoaderCircle size={18} class="spin" />}>{busy}</Notice>}
      {success && <Notice tone="green">{success}</Notice>}
      <ErrorLine text={error} />
      {listing && (
        <section class="card safe-list">
          {listing.items.length === 0 ? (
            <p class="muted">Здесь пока пусто. Файлы зашифруются ещё на компьютере.</p>
          ) : (
            <ul>
              {listing.items.map((item) => (
                <li class="safe-row" key={item.id}>
                  {item.kind === 'folder' ? (
                    <Folder size={18} class="tone-green" aria-hidden="true" />
                  ) : (
                    <FileText size={18} class="muted" aria-hidden="true" />
                  )}
                  {item.kind === 'folder' ? (
                    <Button kind="text" class="safe-name" onClick={() => setFolder(item.id)}>
                      {item.name}
                    </Button>
                  ) : (
                    <span class="safe-name" title={item.name}>
                      {item.name}
                      <span class="small muted"> · {formatSize(item.size)}</span>
                    </span>
                  )}
                  {item.kind === 'file' && (
                    <IconButton label="Скачать на компьютер" icon={Download} disabled={!idle} onClick={() => void download(item)} />
                  )}
                  <IconButton
                    label="Переименовать"
                    icon={Pencil}
                    disabled={!idle}
                    onClick={() => {
                      setRenaming(item);
                      setNewName(item.name);
                      setCreating(false);
                    }}
                  />
                  <IconButton label="Удалить" icon={Trash2} danger disabled={!idle} onClick={() => setDeleting(item)} />
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
      <p class="small muted">
        Расшифрованные файлы появляются на компьютере только там, куда вы их скачали. Удалённое лежит в корзине диска 30
        дней.{' '}
        <Button kind="text" class="btn-small" onClick={openSafeInBrowser}>
          <ExternalLink size={14} aria-hidden="true" />
          Открыть «Сейф» в браузере
        </Button>
      </p>
      {deleting && (
        <ConfirmDialog
          names={[deleting.name]}
          start={() => call('safe_delete', { nodeIds: [deleting.id] })}
          onClose={() => {
            setDeleting(null);
            load(folder);
          }}
        />
      )}
    </div>
  );
}
