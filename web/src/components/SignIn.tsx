// The sign-in screen: e-mail and password, then a one-time code when the
// account asks for one.
import { ExternalLink, LoaderCircle, TriangleAlert } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { codeReady, filterCode } from '../rules/format';
import type { StatusRecord } from '../types';
import { Logo } from './Logo';
import { Button, ErrorLine, Field, Notice } from './ui';

// Asked for when the drive's address is left empty.
const NO_SERVER = 'Укажите адрес диска';

export function SignIn({ status }: { status: StatusRecord }) {
  const [mode, setMode] = useState<'password' | 'code'>('password');
  const [email, setEmail] = useState(status.email ?? '');
  const [password, setPassword] = useState('');
  // The status names the drive last used or the one the program was built
  // for; without either the address field is open from the start.
  const [server, setServer] = useState(status.server ?? '');
  const [serverShown, setServerShown] = useState(!status.server);
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);

  const codeMode = mode === 'code';

  async function submit(event: Event) {
    event.preventDefault();
    if (waiting || (codeMode && !codeReady(code))) return;
    if (!server.trim()) {
      setServerShown(true);
      setError(NO_SERVER);
      return;
    }
    setWaiting(true);
    setError('');
    try {
      await call('login', { server, email, password, totp: codeMode ? code : null });
    } catch (failure) {
      const text = errorText(failure);
      if (text === 'need_totp') {
        // Asked again for a code that was just sent: the code was not taken.
        if (codeMode) setError('Неверный код');
        setMode('code');
      } else {
        setError(text);
      }
      setCode('');
    } finally {
      setWaiting(false);
    }
  }

  function back() {
    setMode('password');
    setCode('');
    setError('');
  }

  return (
    <form class="screen screen-form" onSubmit={submit}>
      <Logo height={34} />
      <h1>{codeMode ? 'Код из приложения' : 'Вход'}</h1>
      {status.message && (
        <Notice tone="yellow" icon={<TriangleAlert size={18} />}>
          {status.message}
        </Notice>
      )}
      {!codeMode && (
        <>
          <Field
            id="login-email"
            label="Почта"
            type="email"
            autocomplete="email"
            required
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
          <Field
            id="login-password"
            label="Пароль"
            type="password"
            autocomplete="current-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          {serverShown ? (
            <Field
              id="login-server"
              label="Адрес диска"
              type="text"
              autocomplete="url"
              required
              value={server}
              onInput={(e) => setServer(e.currentTarget.value)}
              onInvalid={(e) => {
                // The page's own words instead of the browser's bubble.
                e.preventDefault();
                if (!e.currentTarget.value) setError(NO_SERVER);
              }}
            />
          ) : (
            <Button kind="text" class="align-start" onClick={() => setServerShown(true)}>
              Другой адрес диска
            </Button>
          )}
        </>
      )}
      {codeMode && (
        <>
          <p class="muted">Введите шесть цифр из приложения-аутентификатора на телефоне.</p>
          <Field
            id="login-code"
            label="Код из приложения"
            hiddenLabel
            class="input-code"
            inputMode="numeric"
            autocomplete="one-time-code"
            placeholder="000000"
            focus
            value={code}
            onInput={(e) => {
              const kept = filterCode(e.currentTarget.value);
              e.currentTarget.value = kept;
              setCode(kept);
            }}
          />
          <p class="small muted center">Нет телефона? Введите резервный код.</p>
        </>
      )}
      <ErrorLine text={error} />
      <Button type="submit" kind="primary" big disabled={waiting || (codeMode && !codeReady(code))}>
        {waiting && <LoaderCircle size={18} class="spin" aria-hidden="true" />}
        {waiting ? 'Проверяем…' : 'Войти'}
      </Button>
      {codeMode ? (
        <Button kind="text" onClick={back}>
          Назад
        </Button>
      ) : (
        <Button kind="text" class="push-down" onClick={() => void call('open_web', { page: 'login' }).catch(() => {})}>
          Нет аккаунта? Создать на сайте <ExternalLink size={16} aria-hidden="true" />
        </Button>
      )}
    </form>
  );
}
