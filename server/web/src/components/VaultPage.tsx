// /vault: switching «Сейф» on. The key material is made here in the browser
// (vault/keys.js); the recovery key is shown once and nothing is stored until
// the user says it is saved. The server never sees the phrase or a key.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine, Field, Notice } from '../../../../web/src/components/ui';
import { errorText, request } from '../api';
import { phraseHint } from '../rules/phrase';
import { makeVault, type VaultKeys } from '../vault/keys.js';

// PBKDF2 cost of a new phrase: Korvel reads it from the key material.
const ITERATIONS = 600_000;

type Made = { vault: VaultKeys; recovery: string };

export function VaultPage() {
  const [on, setOn] = useState<boolean | null>(null);
  const [phrase, setPhrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [made, setMade] = useState<Made | null>(null);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);

  useEffect(() => {
    request<unknown>('GET', '/api/v1/vault').then(
      (keys) => setOn(keys !== null),
      (failure) => setError(errorText(failure)),
    );
  }, []);

  async function switchOn(event: Event) {
    event.preventDefault();
    if (!phraseHint(phrase, repeat).usable || waiting) return;
    setWaiting(true);
    setError('');
    try {
      setMade(await makeVault(phrase, ITERATIONS, null));
      setPhrase('');
      setRepeat('');
    } catch {
      setError('Браузер не смог создать ключи');
    } finally {
      setWaiting(false);
    }
  }

  async function store() {
    if (!made || waiting) return;
    setWaiting(true);
    setError('');
    try {
      await request('POST', '/web/vault', made.vault);
      setMade(null);
      setOn(true);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWaiting(false);
    }
  }

  if (on === null) return <ErrorLine text={error} />;
  if (on) {
    return (
      <section class="files vault">
        <h2>«Сейф» включён</h2>
        <Notice tone="green">
          Откройте его в Korvel: вкладка «Сейф», фраза или ключ восстановления. Открывать «Сейф» в браузере пока нельзя.
        </Notice>
      </section>
    );
  }
  if (made) {
    return (
      <section class="files vault stack">
        <h2>Ключ восстановления</h2>
        <p>
          Если забудете фразу, открыть «Сейф» можно только этим ключом. Запишите его и храните отдельно: мы показываем его
          один раз и не храним.
        </p>
        <code class="recovery-key" data-recovery-key={made.recovery}>
          {made.recovery}
        </code>
        <ErrorLine text={error} />
        <Button kind="primary" big disabled={waiting} onClick={store}>
          Я сохранил ключ
        </Button>
      </section>
    );
  }
  const hint = phraseHint(phrase, repeat);
  return (
    <section class="files vault">
      <form class="stack" onSubmit={switchOn}>
        <h2>Включить «Сейф»</h2>
        <p class="muted">
          Имена и содержимое файлов в «Сейфе» шифруются на вашем компьютере и в браузере. Фразу знаете только вы: без неё
          и без ключа восстановления файлы не открыть никому, и нам тоже.
        </p>
        <Field id="vault-phrase" label="Фраза" type="password" autocomplete="new-password" focus value={phrase}
          onInput={(e) => setPhrase(e.currentTarget.value)} />
        <Field id="vault-repeat" label="Фраза ещё раз" type="password" autocomplete="new-password" value={repeat}
          onInput={(e) => setRepeat(e.currentTarget.value)} />
        {phrase && <p class={`small tone-${hint.tone} phrase-hint`}>{hint.text}</p>}
        <ErrorLine text={error} />
        <Button type="submit" kind="primary" big disabled={waiting || !hint.usable}>
          {waiting ? 'Включаем…' : 'Включить «Сейф»'}
        </Button>
      </form>
    </section>
  );
}
