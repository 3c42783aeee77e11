// A new phrase for the open «Сейф»: the master key in page memory is wrapped
// under it here; the files and the recovery key stay as they are.
import { useState } from 'preact/hooks';
import { Button, ErrorLine } from '../../../../web/src/components/ui';
import { errorText } from '../api';
import { phraseHint } from '../rules/phrase';
import type { VaultKeys } from '../vault/keys.js';
import { changePhrase } from '../vault/remote';
import type { MasterKey } from '../vault/safe';
import { ITERATIONS } from '../vault/settings';
import { PhraseFields } from './PhraseFields';

interface Props {
  keys: VaultKeys;
  master: MasterKey;
  onDone: (keys: VaultKeys) => void;
  onClose: () => void;
}

export function PhraseDialog({ keys, master, onDone, onClose }: Props) {
  const [phrase, setPhrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');
  const usable = phraseHint(phrase, repeat).usable;

  async function submit(event: Event) {
    event.preventDefault();
    if (!usable || waiting) return;
    setWaiting(true);
    setError('');
    try {
      onDone(await changePhrase(master, keys, phrase, ITERATIONS));
    } catch (failure) {
      setError(errorText(failure));
      setWaiting(false);
    }
  }

  return (
    <div class="overlay">
      <div class="dialog" role="dialog" aria-modal="true" aria-label="Новая фраза">
        <form class="stack" onSubmit={submit}>
          <h2>Новая фраза</h2>
          <p class="muted small">Старая фраза перестанет подходить. Ключ восстановления остаётся прежним.</p>
          <PhraseFields phrase={phrase} repeat={repeat} onPhrase={setPhrase} onRepeat={setRepeat} label="Новая фраза" />
          <ErrorLine text={error} />
          <div class="dialog-buttons">
            <Button onClick={onClose}>Отмена</Button>
            <Button type="submit" kind="primary" disabled={waiting || !usable}>
              {waiting ? 'Сохраняем…' : 'Сменить фразу'}
            </Button>
          </div>
        </form>
      </div>
    </div>
  );
}
