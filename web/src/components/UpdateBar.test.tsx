import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake } from '../test/fake-backend';
import { updateState } from '../test/records';
import { UpdateBar } from './UpdateBar';

describe('UpdateBar', () => {
  it('is hidden with nothing to install', () => {
    installFake();
    const { container } = render(<UpdateBar update={updateState({ available: '0.4.2' })} />);
    expect(container.textContent).toBe('');
  });

  it('offers a ready version and shows the installer failure after the text', async () => {
    const fake = installFake().on('install_update', fail('Обновление ещё не скачано'));
    render(<UpdateBar update={updateState({ available: '0.4.2', ready: true })} />);
    expect(screen.getByText(/Готова новая версия 0\.4\.2\. Установится сама, когда синхронизация закончит\./)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Обновить сейчас' }));
    expect((await screen.findByText('Обновление ещё не скачано')).textContent).toBe(' Обновление ещё не скачано');
    expect(fake.argsOf('install_update')).toEqual([{}]);
  });

  it('reads "Ставим…" and is disabled while installing', () => {
    installFake();
    render(<UpdateBar update={updateState({ available: '0.4.2', ready: true, installing: true })} />);
    expect((screen.getByRole('button', { name: 'Ставим…' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('sends the user to the site when the update is manual', () => {
    installFake();
    render(<UpdateBar update={updateState({ available: '0.5.0', manual: true, ready: true })} />);
    expect(
      screen.getByText('Вышла версия 0.5.0. Скачайте новый пакет на korvel.ru и установите его так же, как этот.'),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Открыть сайт' })).toBeTruthy();
  });
});
