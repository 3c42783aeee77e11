import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, fail, installFake, ok } from '../test/fake-backend';
import type { Confirmation } from '../types';
import { ConfirmDialog } from './ConfirmDialog';

const pending = (change: Partial<Confirmation> = {}): Confirmation => ({
  id: 'c1',
  state: 'pending',
  required: ['password', 'email'],
  done: [],
  ...change,
});

function stepState(title: string) {
  const step = [...document.querySelectorAll('.steps li')].find((li) => li.textContent === title);
  return step?.getAttribute('data-state');
}

function typeCode(value: string) {
  fireEvent.input(document.querySelector('.dialog input')!, { target: { value } });
}

describe('ConfirmDialog', () => {
  it.each([
    [['one.txt'], 'one.txt'],
    [['a', 'b'], '2 объекта: a, b'],
    [['a', 'b', 'c', 'd', 'e'], '5 объекта: a, b, c…'],
  ])('summarises %j as «%s»', (names, summary) => {
    installFake().on('delete_remote', () => new Promise(() => {}));
    render(<ConfirmDialog names={names} onClose={() => {}} />);
    expect(screen.getByText(summary)).toBeTruthy();
    expect(screen.getByText('На диске всё попадёт в корзину на 30 дней и вернётся одной кнопкой.')).toBeTruthy();
    expect(screen.getByText('Отправляем код…')).toBeTruthy();
  });

  it('runs the start action once, however often it is drawn', async () => {
    const fake = installFake().on('delete_remote', ok(pending()));
    const onClose = () => {};
    const { rerender } = render(<ConfirmDialog names={['a', 'b']} onClose={onClose} />);
    rerender(<ConfirmDialog names={['a', 'b']} onClose={onClose} />);
    await screen.findByText('Введите пароль от диска');
    rerender(<ConfirmDialog names={['a', 'b']} onClose={onClose} />);
    expect(fake.argsOf('delete_remote')).toEqual([{ paths: ['a', 'b'] }]);
  });

  it('uses the caller\'s start action instead of deleting sync paths', async () => {
    const fake = installFake();
    const start = vi.fn(async () => pending({ required: ['totp'] }));
    render(<ConfirmDialog names={['Сейф/x']} start={start} onClose={() => {}} />);
    expect(await screen.findByText('Введите код из приложения на телефоне')).toBeTruthy();
    expect(start).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('delete_remote')).toEqual([]);
  });

  it('asks for the password, then the e-mail code, then reports completion', async () => {
    const fake = installFake()
      .on('delete_remote', ok(pending()))
      .on('submit_factor', (args) =>
        ok(
          args.factor === 'password'
            ? pending({ done: ['password'] })
            : pending({ state: 'completed', done: ['password', 'email'] }),
        ),
      );
    render(<ConfirmDialog names={['a']} onClose={() => {}} />);
    expect(await screen.findByText('Введите пароль от диска')).toBeTruthy();
    expect(stepState('Пароль')).toBe('current');
    expect(stepState('Почта')).toBe('waiting');
    const confirm = () => screen.getByRole('button', { name: 'Подтвердить' }) as HTMLButtonElement;
    expect(confirm().disabled).toBe(true);
    typeCode('   ');
    expect(confirm().disabled).toBe(true);
    typeCode('secret');
    fireEvent.click(confirm());

    expect(await screen.findByText('Мы отправили код на вашу почту')).toBeTruthy();
    expect(stepState('Пароль')).toBe('done');
    expect(stepState('Почта')).toBe('current');
    // Each factor gets a fresh, empty input.
    expect((document.querySelector('.dialog input') as HTMLInputElement).value).toBe('');
    typeCode('482913');
    fireEvent.click(confirm());

    expect(await screen.findByText('Удалено на диске. Файлы лежат в корзине диска 30 дней.')).toBeTruthy();
    expect(fake.argsOf('submit_factor')).toEqual([
      { id: 'c1', factor: 'password', code: 'secret' },
      { id: 'c1', factor: 'email', code: '482913' },
    ]);
  });

  it('shows a refused code and clears the input', async () => {
    installFake().on('delete_remote', ok(pending())).on('submit_factor', fail('Неверный код'));
    render(<ConfirmDialog names={['a']} onClose={() => {}} />);
    await screen.findByText('Введите пароль от диска');
    typeCode('wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Неверный код');
    expect((document.querySelector('.dialog input') as HTMLInputElement).value).toBe('');
    expect(stepState('Пароль')).toBe('current');
  });

  it.each([
    [{ state: 'failed', failure: 'слишком много попыток' }, 'Запрос отменён: слишком много попыток. Файлы на диске не тронуты.'],
    [{ state: 'expired' }, 'Запрос отменён. Файлы на диске не тронуты.'],
  ])('ends %j with «%s» and closes without cancelling', async (change, text) => {
    const fake = installFake().on('delete_remote', ok(pending(change)));
    const onClose = vi.fn();
    render(<ConfirmDialog names={['a']} onClose={onClose} />);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(stepState('Пароль')).toBe('waiting');
    expect(screen.queryByRole('button', { name: 'Подтвердить' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('cancel_confirmation')).toEqual([]);
  });

  it('"Отмена" cancels a pending confirmation and closes', async () => {
    const fake = installFake().on('delete_remote', ok(pending({ id: 'c9' })));
    const onClose = vi.fn();
    render(<ConfirmDialog names={['a']} onClose={onClose} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Отмена' }));
    expect(fake.argsOf('cancel_confirmation')).toEqual([{ id: 'c9' }]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closing after completion cancels nothing', async () => {
    const fake = installFake().on('delete_remote', ok(pending({ required: ['password'] }))).on(
      'submit_factor',
      ok(pending({ state: 'completed', required: ['password'], done: ['password'] })),
    );
    const onClose = vi.fn();
    render(<ConfirmDialog names={['a']} onClose={onClose} />);
    await screen.findByText('Введите пароль от диска');
    typeCode('secret');
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Готово' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(fake.argsOf('cancel_confirmation')).toEqual([]);
    expect(onClose).toHaveBeenCalled();
  });

  it('shows a start error with only a close button', async () => {
    const fake = installFake().on('delete_remote', fail('Удаляйте свои файлы и файлы компании по отдельности'));
    const onClose = vi.fn();
    render(<ConfirmDialog names={['a.txt', 'Файлы компании/b.txt']} onClose={onClose} />);
    expect((await screen.findByRole('alert')).textContent).toBe('Удаляйте свои файлы и файлы компании по отдельности');
    expect(screen.queryByText('Отправляем код…')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(fake.argsOf('cancel_confirmation')).toEqual([]);
  });

  it('keeps "Подтвердить" off while a factor is being checked', async () => {
    const answer = deferred<ReturnType<typeof ok>>();
    installFake().on('delete_remote', ok(pending())).on('submit_factor', () => answer.promise);
    render(<ConfirmDialog names={['a']} onClose={() => {}} />);
    await screen.findByText('Введите пароль от диска');
    typeCode('secret');
    fireEvent.click(screen.getByRole('button', { name: 'Подтвердить' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Подтвердить' }) as HTMLButtonElement).disabled).toBe(true));
    answer.resolve(ok(pending({ done: ['password'] })));
    expect(await screen.findByText('Мы отправили код на вашу почту')).toBeTruthy();
  });
});
