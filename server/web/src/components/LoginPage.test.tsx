import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LoginPage } from './LoginPage';

// Answers of POST /web/login in turn, and the bodies the page sent.
function serverAnswers(...answers: [number, unknown][]) {
  const sent: unknown[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (_path: string, init: RequestInit) => {
      sent.push(JSON.parse(String(init.body)));
      const [status, body] = answers.shift()!;
      return new Response(JSON.stringify(body), { status });
    }),
  );
  return sent;
}

afterEach(() => vi.unstubAllGlobals());

describe('LoginPage', () => {
  it('asks for the one-time code when the account wants it and says when it is wrong', async () => {
    const sent = serverAnswers(
      [428, { detail: 'Введите код из приложения' }],
      [403, { detail: 'Неверный код' }],
      [200, { user: { email: 'a@b.c', name: 'a', totp_enabled: true }, csrf: 't', demo: false }],
    );
    const signedIn = vi.fn();
    const { container } = render(<LoginPage onSignedIn={signedIn} />);
    fireEvent.input(container.querySelector('input[type=email]')!, { target: { value: ' a@b.c ' } });
    fireEvent.input(container.querySelector('input[type=password]')!, { target: { value: 'пароль' } });
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));

    const code = await waitFor(() => {
      const found = container.querySelector<HTMLInputElement>('input[autocomplete=one-time-code]');
      expect(found).not.toBeNull();
      return found!;
    });
    fireEvent.input(code, { target: { value: '12 34-56' } });
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await screen.findByText('Неверный код');
    expect(signedIn).not.toHaveBeenCalled();

    fireEvent.input(container.querySelector('input[autocomplete=one-time-code]')!, { target: { value: '654321' } });
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await waitFor(() => expect(signedIn).toHaveBeenCalledOnce());
    expect(sent).toEqual([
      { email: 'a@b.c', password: 'пароль', totp: null },
      { email: 'a@b.c', password: 'пароль', totp: '1234-56' },
      { email: 'a@b.c', password: 'пароль', totp: '654321' },
    ]);
  });

  it('shows the server\'s reason for a refusal', async () => {
    serverAnswers([429, { detail: 'Слишком много неверных попыток. Повторите через 30 с' }]);
    const { container } = render(<LoginPage onSignedIn={() => {}} />);
    fireEvent.input(container.querySelector('input[type=email]')!, { target: { value: 'a@b.c' } });
    fireEvent.input(container.querySelector('input[type=password]')!, { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Войти' }));
    await screen.findByText('Слишком много неверных попыток. Повторите через 30 с');
  });
});
