import { act, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { updateOffer } from '../rules/update';
import { fail, installFake } from '../test/fake-backend';
import { statusRecord, updateState } from '../test/records';
import { MainScreen } from './MainScreen';

describe('updateOffer', () => {
  it.each([
    [updateState(), null],
    [updateState({ available: '0.4.2' }), null],
    [
      updateState({ available: '0.4.2', ready: true }),
      {
        text: 'Готова новая версия 0.4.2. Установится сама, когда синхронизация закончит.',
        button: 'Обновить сейчас',
        busy: false,
      },
    ],
    [
      updateState({ available: '0.4.2', ready: true, installing: true }),
      { text: 'Готова новая версия 0.4.2. Установится сама, когда синхронизация закончит.', button: 'Ставим…', busy: true },
    ],
    [
      updateState({ available: '0.5.0', manual: true, ready: true }),
      {
        text: 'Вышла версия 0.5.0. Скачайте новый пакет на сайте и установите его так же, как этот.',
        button: 'Открыть сайт',
        busy: false,
      },
    ],
    [updateState({ manual: true }), null],
    // A build without an update site never checks, and says so in `error`.
    [updateState({ error: 'Проверка обновлений выключена: в этой сборке не задан адрес обновлений' }), null],
  ])('%j → %j', (update, offer) => {
    expect(updateOffer(update)).toEqual(offer);
  });
});

describe('update bar on the main screen', () => {
  it('shows an installer failure after the text until the bar goes away', async () => {
    const fake = installFake()
      .on('update_state', () => new Promise(() => {}))
      .on('install_update', fail('Обновление ещё не скачано'));
    render(<MainScreen status={statusRecord()} />);
    act(() => fake.emit('update', updateState({ available: '0.4.2', ready: true })));
    fireEvent.click(screen.getByRole('button', { name: 'Обновить сейчас' }));
    expect((await screen.findByText('Обновление ещё не скачано')).textContent).toBe(' Обновление ещё не скачано');
    expect(fake.argsOf('install_update')).toEqual([{}]);

    act(() => fake.emit('update', updateState({ available: '0.4.2', ready: false })));
    expect(screen.queryByRole('button', { name: 'Обновить сейчас' })).toBeNull();
    act(() => fake.emit('update', updateState({ available: '0.4.3', ready: true })));
    expect(screen.getByRole('button', { name: 'Обновить сейчас' })).toBeTruthy();
    expect(screen.queryByText('Обновление ещё не скачано')).toBeNull();
  });

  it('disables the button while installing', () => {
    const fake = installFake().on('update_state', () => new Promise(() => {}));
    render(<MainScreen status={statusRecord()} />);
    act(() => fake.emit('update', updateState({ available: '0.4.2', ready: true, installing: true })));
    expect((screen.getByRole('button', { name: 'Ставим…' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
