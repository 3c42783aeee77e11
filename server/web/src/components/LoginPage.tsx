// /login: e-mail and password, then the one-time code when the account asks
// for it. A signed-in browser goes on to the page it came for.
import { useState } from 'preact/hooks';
import { Button, ErrorLine, Field } from '../../../../web/src/components/ui';
import { Logo } from '../../../../web/src/components/Logo';
import { filterCode } from '../../../../web/src/rules/format';
import { ApiError, errorText, request } from '../api';
import type { Session } from '../types';

export function LoginPage({ onSignedIn }: { onSignedIn: (session: Session) => void }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [asksCode, setAsksCode] = useState(false);
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);

  async function submit(event: Event) {
    event.preventDefault();
    if (waiting) return;
    setWaiting(true);
    setError('');
    try {
      const session = await request<Session>('POST', '/web/login', {
        email: email.trim(),
        password,
        totp: asksCode ? code : null,
      });
      onSignedIn(session);
    } catch (failure) {
      if (failure instanceof ApiError && failure.status === 428) {
        setAsksCode(true);
      } else {
        setError(errorText(failure));
        if (asksCode) setCode('');
      }
    } finally {
      setWaiting(false);
    }
  }

  return (
    <main class="screen screen-form web-login">
      <Logo height={32} />
      <h1>Вход на диск</h1>
      <form class="stack" onSubmit={submit}>
        <Field id="email" label="E-mail" type="email" autocomplete="username" required value={email}
          onInput={(e) => setEmail(e.currentTarget.value)} focus={!asksCode} />
        <Field id="password" label="Пароль" type="password" autocomplete="current-password" required value={password}
          onInput={(e) => setPassword(e.currentTarget.value)} />
        {asksCode && (
          <Field id="code" label="Код из приложения" autocomplete="one-time-code" inputMode="numeric" class="input-code"
            focus value={code} onInput={(e) => setCode(filterCode(e.currentTarget.value))} />
        )}
        <ErrorLine text={error} />
        <Button type="submit" kind="primary" big disabled={waiting || !email.trim() || !password}>
          Войти
        </Button>
      </form>
    </main>
  );
}
