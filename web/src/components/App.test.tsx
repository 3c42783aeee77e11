import { act, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { installFake, ok } from '../test/fake-backend';
import { statusRecord } from '../test/records';
import { App } from './App';

describe('App', () => {
  it('is empty until the first status record arrives', () => {
    installFake().on('state', () => new Promise(() => {}));
    const { container } = render(<App />);
    expect(container.textContent).toBe('');
  });

  it.each([
    [{ state: 'login' }, 'Вход'],
    [{ state: 'setup', folder: null }, 'Папка на компьютере'],
    [{ state: 'idle', folder: '' }, 'Папка на компьютере'],
  ])('state answer %j shows «%s»', async (change, heading) => {
    installFake().on('state', ok(statusRecord(change)));
    render(<App />);
    expect(await screen.findByRole('heading', { name: heading })).toBeTruthy();
  });

  it('asks for the record only once events are followed', async () => {
    const fake = installFake().on('state', ok(statusRecord({ state: 'login' })));
    let release!: () => void;
    const followed = new Promise<void>((resolve) => (release = resolve));
    fake.listen = () => followed;
    render(<App />);
    await Promise.resolve();
    expect(fake.argsOf('state')).toEqual([]);
    release();
    expect(await screen.findByRole('heading', { name: 'Вход' })).toBeTruthy();
  });

  it('shows the main screen for a chosen folder and follows status events', async () => {
    const fake = installFake().on('state', ok(statusRecord({ state: 'idle', message: 'Всё синхронизировано' })));
    render(<App />);
    expect(await screen.findByText('Всё синхронизировано')).toBeTruthy();
    act(() => fake.emit('status', statusRecord({ state: 'offline', message: 'Нет связи с диском' })));
    expect(screen.getByText('Нет связи с диском')).toBeTruthy();
    act(() => fake.emit('status', statusRecord({ state: 'login', message: 'Устройство отключено. Войдите заново' })));
    expect(screen.getByRole('heading', { name: 'Вход' })).toBeTruthy();
  });
});
