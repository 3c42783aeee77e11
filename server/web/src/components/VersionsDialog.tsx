// A file's earlier versions with the device that sent each: each can be
// downloaded or made current again, which adds a new version with its content
// and leaves history as it was.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine } from '../../../../web/src/components/ui';
import { formatSize } from '../../../../web/src/rules/format';
import { errorText } from '../api';
import { download, loadVersions, makeCurrent, save } from '../drive';
import { formatDate } from '../rules/place';
import { senderLabel } from '../rules/sender';
import type { FolderItem, Version } from '../types';

export function VersionsDialog(props: { item: FolderItem; canChange: boolean; onChanged: () => void; onClose: () => void }) {
  const [versions, setVersions] = useState<Version[] | null>(null);
  const [error, setError] = useState('');
  const [round, setRound] = useState(0);

  useEffect(() => {
    loadVersions(props.item.id).then(setVersions, (failure) => setError(errorText(failure)));
  }, [round]);

  async function act(work: () => Promise<void>) {
    setError('');
    try {
      await work();
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  return (
    <div class="overlay">
      <div class="dialog stack" role="dialog" aria-modal="true" aria-label="Версии">
        <h2>Версии «{props.item.name}»</h2>
        <ul class="version-list">
          {versions?.map((version) => (
            <li class="version" key={version.id} data-version={version.id}>
              <span class="version-date">{formatDate(version.created_at)}</span>
              <span class="muted small">{formatSize(version.size)}</span>
              {senderLabel(version) && <span class="muted small version-sender">{senderLabel(version)}</span>}
              {version.current && <span class="tone-green small">Текущая</span>}
              <span class="version-actions">
                <Button kind="text" onClick={() => act(async () => save(await download(props.item.id, version.id), props.item.name))}>
                  Скачать
                </Button>
                {props.canChange && !version.current && (
                  <Button kind="text" onClick={() => act(async () => {
                    await makeCurrent(props.item.id, version.id);
                    props.onChanged();
                    setRound((r) => r + 1);
                  })}>
                    Сделать текущей
                  </Button>
                )}
              </span>
            </li>
          ))}
        </ul>
        <ErrorLine text={error} />
        <div class="dialog-buttons">
          <Button onClick={props.onClose}>Закрыть</Button>
        </div>
      </div>
    </div>
  );
}
