import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { deferred, fail, installFake, ok } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import { SignIn } from './SignIn';

const loginStatus = (change = {}) =>
  statusRecord({ state: 'login', message: '', email: null, folder: null, server: 'https://drive.example.ru', ...change });

function typeInto(label: string, value: string) {
  fireEvent.input(screen.getByLabelText(label), { target: { value } });
}

async function reachCodeMode() {
  const fake = installFake().on('login', (args) => (args.totp === null ? fail('need_totp') : ok()));
  render(<SignIn status={loginStatus()} />);
  typeInto('Почта', 'u@example.ru');
  typeInto('Пароль', 'secret');
  fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
  await screen.findByRole('heading', { name: 'Код из приложения' });
  return fake;
}

describe('SignIn', () => {
  it('starts from the status: its e-mail, its message and its server', () => {
    const fake = installFake();
    render(<SignIn status={loginStatus({ email: 'old@example.ru', message: 'Устройство отключено. Войдите заново' })} />);
    expect(screen.getByRole('heading', { name: 'Вход' })).toBeTruthy();
    expect((screen.getByLabelText('Почта') as HTMLInputElement).value).toBe('old@example.ru');
    expect(screen.getByRole('alert').textContent).toBe('Устройство отключено. Войдите заново');
    fireEvent.click(screen.getByRole('button', { name: 'Другой адрес диска' }));
    expect((screen.getByLabelText('Адрес диска') as HTMLInputElement).value).toBe('https://drive.example.ru');
    fireEvent.click(screen.getByRole('button', { name: /Нет аккаунта\? Создать на сайте/ }));
    expect(fake.argsOf('open_web')).toEqual([{ page: 'login' }]);
  });

  it('opens the address field and requires it when the status names no drive', async () => {
    const fake = installFake().on('login', ok());
    render(<SignIn status={loginStatus({ server: '' })} />);
    expect(screen.queryByRole('button', { name: 'Другой адрес диска' })).toBeNull();
    const field = screen.getByLabelText('Адрес диска') as HTMLInputElement;
    expect(field.value).toBe('');
    expect(field.required).toBe(true);
    typeInto('Почта', 'u@example.ru');
    typeInto('Пароль', 'secret');
    // Empty, and then only spaces: nothing is sent and the form says why.
    for (const typed of ['', '   ']) {
      typeInto('Адрес диска', typed);
      fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
      expect((await screen.findByRole('alert')).textContent).toBe('Укажите адрес диска');
    }
    expect(fake.argsOf('login')).toEqual([]);
    typeInto('Адрес диска', 'https://drive.example.ru');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await waitFor(() => expect(fake.argsOf('login')).toHaveLength(1));
    expect(fake.argsOf('login')[0]).toEqual({
      server: 'https://drive.example.ru',
      email: 'u@example.ru',
      password: 'secret',
      totp: null,
    });
  });

  it('sends no code in password mode and shows "Проверяем…" while waiting', async () => {
    const answer = deferred<ReturnType<typeof ok>>();
    const fake = installFake().on('login', () => answer.promise);
    render(<SignIn status={loginStatus()} />);
    typeInto('Почта', 'u@example.ru');
    typeInto('Пароль', 'secret');
    fireEvent.click(screen.getByRole('button', { name: 'Другой адрес диска' }));
    typeInto('Адрес диска', 'https://other.example.ru');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    const busy = await screen.findByRole('button', { name: 'Проверяем…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(fake.argsOf('login')).toEqual([
      { server: 'https://other.example.ru', email: 'u@example.ru', password: 'secret', totp: null },
    ]);
    answer.resolve(ok());
    await screen.findByRole('button', { name: 'Войти' });
  });

  it('need_totp switches to code mode without an error', async () => {
    await reachCodeMode();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Введите шесть цифр из приложения-аутентификатора на телефоне.')).toBeTruthy();
    expect(screen.getByText('Нет телефона? Введите резервный код.')).toBeTruthy();
    const code = screen.getByLabelText('Код из приложения') as HTMLInputElement;
    expect(code.placeholder).toBe('000000');
    expect(code.getAttribute('autocomplete')).toBe('one-time-code');
    await waitFor(() => expect(document.activeElement).toBe(code));
  });

  it('"Назад" returns to password mode with e-mail and password kept and the code cleared', async () => {
    await reachCodeMode();
    typeInto('Код из приложения', '123');
    fireEvent.click(screen.getByRole('button', { name: 'Назад' }));
    expect(screen.getByRole('heading', { name: 'Вход' })).toBeTruthy();
    expect((screen.getByLabelText('Почта') as HTMLInputElement).value).toBe('u@example.ru');
    expect((screen.getByLabelText('Пароль') as HTMLInputElement).value).toBe('secret');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await screen.findByRole('heading', { name: 'Код из приложения' });
    expect((screen.getByLabelText('Код из приложения') as HTMLInputElement).value).toBe('');
  });

  it('keeps only digits, Latin letters and "-" in the code; six are needed', async () => {
    const fake = await reachCodeMode();
    const button = () => screen.getByRole('button', { name: 'Войти' }) as HTMLButtonElement;
    typeInto('Код из приложения', '12 34 56');
    expect((screen.getByLabelText('Код из приложения') as HTMLInputElement).value).toBe('123456');
    expect(button().disabled).toBe(false);
    typeInto('Код из приложения', '12 345');
    expect((screen.getByLabelText('Код из приложения') as HTMLInputElement).value).toBe('12345');
    expect(button().disabled).toBe(true);
    typeInto('Код из приложения', 'ab-cd-ef');
    fireEvent.click(button());
    await waitFor(() => expect(fake.argsOf('login')).toHaveLength(2));
    expect(fake.argsOf('login')[1]).toEqual({
      server: 'https://drive.example.ru',
      email: 'u@example.ru',
      password: 'secret',
      totp: 'ab-cd-ef',
    });
  });

  it('shows any other error and clears the code', async () => {
    const fake = await reachCodeMode();
    fake.on('login', fail('Неверный код'));
    typeInto('Код из приложения', '654321');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Неверный код');
    expect((screen.getByLabelText('Код из приложения') as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('heading', { name: 'Код из приложения' })).toBeTruthy();
  });

  it('says the code was wrong when the drive asks for a code again', async () => {
    const fake = await reachCodeMode();
    fake.on('login', fail('need_totp'));
    typeInto('Код из приложения', '654321');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Неверный код');
    expect((screen.getByLabelText('Код из приложения') as HTMLInputElement).value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Назад' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows an unexpected failure as the generic text', async () => {
    installFake().on('login', fail(42));
    render(<SignIn status={loginStatus()} />);
    typeInto('Почта', 'u@example.ru');
    typeInto('Пароль', 'secret');
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Что-то пошло не так');
  });
});
