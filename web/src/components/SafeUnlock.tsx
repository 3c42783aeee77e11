// The unlock form of the Safe: the phrase, or the recovery key instead.
import { Lock } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { Button, ErrorLine, Field } from './ui';

export function SafeUnlock({ onOpened }: { onOpened: () => void }) {
  const [secret, setSecret] = useState('');
  const [recovery, setRecovery] = useState(false);
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState('');

  async function submit(event: Event) {
    event.preventDefault();
    setWaiting(true);
    setError('');
    try {
      await call('safe_unlock', { secret, recovery });
      setSecret('');
      onOpened();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWaiting(false);
    }
  }

  function switchMode() {
    setRecovery(!recovery);
    setSecret('');
    setError('');
  }

  return (
    <form class="card safe-card" onSubmit={submit}>
      <Lock size={28} class="tone-green" aria-hidden="true" />
      <h2>«Сейф» закрыт</h2>
      <p class="muted">Файлы «Сейфа» зашифрованы. Откройте его той же фразой, что и в браузере.</p>
      <Field
        key={recovery ? 'recovery' : 'phrase'}
        id="safe-secret"
        label={recovery ? 'Ключ восстановления' : 'Фраза для «Сейфа»'}
        type={recovery ? 'text' : 'password'}
        autocomplete="off"
        required
        focus
        value={secret}
        onInput={(event) => setSecret(event.currentTarget.value)}
      />
      <ErrorLine text={error} />
      <Button kind="primary" big type="submit" disabled={waiting}>
        {waiting ? 'Проверяем…' : 'Открыть'}
      </Button>
      <Button kind="text" class="btn-small" onClick={switchMode}>
        {recovery ? 'Открыть фразой' : 'Забыли фразу? Ключ восстановления'}
      </Button>
    </form>
  );
}
