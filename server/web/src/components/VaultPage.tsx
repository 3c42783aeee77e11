// /vault: «Сейф» in the browser. Switching it on makes the key material here
// (vault/keys.js) and shows the recovery key once, storing nothing until the
// user says it is saved; then the Safe is opened, browsed and changed here.
// The master key stays in this page's memory; the server never sees the
// phrase, a key or a plain name.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine } from '../../../../web/src/components/ui';
import { errorText, request } from '../api';
import { phraseHint } from '../rules/phrase';
import { makeVault, type VaultKeys } from '../vault/keys.js';
import { loadKeys } from '../vault/remote';
import type { MasterKey } from '../vault/safe';
import { ITERATIONS } from '../vault/settings';
import { PhraseFields } from './PhraseFields';
import { SafeBrowser } from './SafeBrowser';
import { SafeUnlock } from './SafeUnlock';

type Made = { vault: VaultKeys; recovery: string };

export function VaultPage() {
  // undefined until the server answers; null while the Safe is off.
  const [keys, setKeys] = useState<VaultKeys | null | undefined>(undefined);
  const [master, setMaster] = useState<MasterKey | null>(null);
  const [justOn, setJustOn] = useState(false);
  const [phrase, setPhrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [made, setMade] = useState<Made | null>(null);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);

  useEffect(() => {
    loadKeys().then(setKeys, (failure) => setError(errorText(failure)));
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
      const stored = await request<VaultKeys>('POST', '/web/vault', made.vault);
      setMade(null);
      setJustOn(true);
      setKeys(stored);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWaiting(false);
    }
  }

  if (keys === undefined) return <ErrorLine text={error} />;
  if (keys && master) {
    return <SafeBrowser keys={keys} master={master} onKeys={setKeys} onLock={() => setMaster(null)} />;
  }
  if (keys) return <SafeUnlock keys={keys} justSwitchedOn={justOn} onOpened={setMaster} />;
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
  const usable = phraseHint(phrase, repeat).usable;
  return (
    <section class="files vault">
      <form class="stack" onSubmit={switchOn}>
        <h2>Включить «Сейф»</h2>
        <p class="muted">
          Имена и содержимое файлов в «Сейфе» шифруются на вашем компьютере и в браузере. Фразу знаете только вы: без неё
          и без ключа восстановления файлы не открыть никому, и нам тоже.
        </p>
        <PhraseFields phrase={phrase} repeat={repeat} onPhrase={setPhrase} onRepeat={setRepeat} />
        <ErrorLine text={error} />
        <Button type="submit" kind="primary" big disabled={waiting || !usable}>
          {waiting ? 'Включаем…' : 'Включить «Сейф»'}
        </Button>
      </form>
    </section>
  );
}
