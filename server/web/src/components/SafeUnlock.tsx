// Opening «Сейф» in the browser: the phrase, or the recovery key instead.
// What is typed is used here and forgotten; it never leaves the page.
import { useState } from 'preact/hooks';
import { Button, ErrorLine, Field, Notice } from '../../../../web/src/components/ui';
import { errorText } from '../api';
import type { VaultKeys } from '../vault/keys.js';
import { unlock, type MasterKey } from '../vault/safe';

interface Props {
  keys: VaultKeys;
  justSwitchedOn: boolean;
  onOpened: (master: MasterKey) => void;
}

export function SafeUnlock({ keys, justSwitchedOn, onOpened }: Props) {
  const [secret, setSecret] = useState('');
  const [recovery, setRecovery] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');

  async function submit(event: Event) {
    event.preventDefault();
    if (waiting || !secret) return;
    setWaiting(true);
    setError('');
    try {
      const master = await unlock(keys, secret, recovery);
      setSecret('');
      onOpened(master);
    } catch (failure) {
      setError(errorText(failure));
      setWaiting(false);
    }
  }

  function switchMode() {
    setRecovery(!recovery);
    setSecret('');
    setError('');
  }

  return (
    <section class="files vault">
      <form class="stack" onSubmit={submit}>
        {justSwitchedOn && <Notice tone="green">«Сейф» включён. Откройте его здесь или в Korvel.</Notice>}
        <h2>«Сейф» закрыт</h2>
        <p class="muted">Имена и содержимое файлов расшифровываются здесь, в браузере. Фраза и ключи на сервер не уходят.</p>
        <Field key={recovery ? 'recovery' : 'phrase'} id="safe-secret"
          label={recovery ? 'Ключ восстановления' : 'Фраза для «Сейфа»'} type={recovery ? 'text' : 'password'}
          autocomplete="off" focus value={secret} onInput={(e) => setSecret(e.currentTarget.value)} />
        <ErrorLine text={error} />
        <Button type="submit" kind="primary" big disabled={waiting || !secret}>
          {waiting ? 'Проверяем…' : 'Открыть'}
        </Button>
        <Button kind="text" onClick={switchMode}>
          {recovery ? 'Открыть фразой' : 'Забыли фразу? Ключ восстановления'}
        </Button>
      </form>
    </section>
  );
}
