// The folder-setup screen: choose the folder that is kept in step with the drive.
import { Folder, ShieldCheck } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { call, errorText, shellPick } from '../backend';
import { Logo } from './Logo';
import { PathText } from './PathText';
import { Button, ErrorLine, Notice } from './ui';

export function FolderSetup() {
  const [path, setPath] = useState('');
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [started, setStarted] = useState(false);

  useEffect(() => {
    let live = true;
    call<string>('default_folder').then(
      (folder) => {
        // A folder the user picked meanwhile wins over the offer.
        if (live && typeof folder === 'string') setPath((current) => current || folder);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  async function pick() {
    try {
      const [chosen] = await shellPick({ title: 'Папка для Korvel', multiple: false, directory: true });
      if (chosen) setPath(chosen);
    } catch {
      // A chooser that cannot open leaves the shown folder as it is.
    }
  }

  async function start() {
    setWaiting(true);
    setError('');
    try {
      await call('set_folder', { folder: path });
      setStarted(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWaiting(false);
    }
  }

  return (
    <div class="screen screen-form">
      <Logo height={34} />
      <h1>Папка на компьютере</h1>
      <p class="muted">Всё, что лежит в этой папке, будет на диске, а файлы с диска появятся в ней.</p>
      <div class="card folder-box">
        <Folder size={22} class="tone-accent" aria-hidden="true" />
        <PathText path={path} />
      </div>
      <Button class="align-start" onClick={pick}>
        Выбрать другую папку
      </Button>
      <Notice icon={<ShieldCheck size={20} />}>
        Если удалить файл на компьютере, на диске он останется. Программа спросит, удалить ли его и там, и попросит
        подтверждение с телефона и из почты.
      </Notice>
      <ErrorLine text={error} />
      <Button kind="primary" big class="push-down" disabled={waiting || started || !path} onClick={start}>
        Начать синхронизацию
      </Button>
    </div>
  );
}
