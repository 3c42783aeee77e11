import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake, ok } from '../test/fake-backend';
import { SettingsDialog, type SettingsRecord } from './SettingsDialog';

function record(change: Partial<SettingsRecord> = {}): SettingsRecord {
  return {
    autostart: true,
    notifications: true,
    upload_limit: 0,
    download_limit: 0,
    proxy: 'system',
    proxy_address: '',
    proxy_login: '',
    proxy_password_set: false,
    ...change,
  };
}

function input(label: string) {
  return screen.getByLabelText(label) as HTMLInputElement;
}

describe('SettingsDialog', () => {
  it('shows the stored settings and sends the changed ones with the typed password', async () => {
    const saved = record({ upload_limit: 256, proxy: 'manual', proxy_address: 'http://proxy.local:3128', proxy_login: 'anna', proxy_password_set: true });
    const fake = installFake().on('settings_state', ok(record())).on('settings_set', ok(saved));
    render(<SettingsDialog onClose={() => {}} />);
    await waitFor(() => expect(input('Запускать вместе с компьютером').checked).toBe(true));
    fireEvent.click(input('Показывать уведомления'));
    fireEvent.input(input('Отдача'), { target: { value: ' 256 ' } });
    fireEvent.click(input('Вручную'));
    fireEvent.input(input('Адрес'), { target: { value: 'proxy.local:3128' } });
    fireEvent.input(input('Имя пользователя'), { target: { value: 'anna' } });
    fireEvent.input(input('Пароль'), { target: { value: 'пароль' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Настройки сохранены'));
    expect(fake.argsOf('settings_set')).toEqual([
      {
        autostart: true,
        notifications: false,
        upload_limit: 256,
        download_limit: 0,
        proxy: 'manual',
        proxy_address: 'proxy.local:3128',
        proxy_login: 'anna',
        proxy_password: 'пароль',
      },
    ]);
    expect(input('Пароль').value).toBe('');
    expect(input('Пароль').placeholder).toBe('сохранён');
  });

  it('keeps the stored password when none is typed and refuses a limit that is not a number', async () => {
    const fake = installFake().on('settings_state', ok(record({ proxy_login: 'anna', proxy_password_set: true }))).on('settings_set', ok(record()));
    render(<SettingsDialog onClose={() => {}} />);
    await waitFor(() => expect(input('Загрузка').value).toBe('0'));
    fireEvent.input(input('Загрузка'), { target: { value: 'быстро' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    expect(screen.getByRole('alert').textContent).toBe(
      'Ограничение скорости — целое число КиБ/с от 0 до 1000000 (0 — без ограничения)',
    );
    expect(fake.argsOf('settings_set')).toEqual([]);
    fireEvent.input(input('Загрузка'), { target: { value: '64' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(fake.argsOf('settings_set')).toHaveLength(1));
    expect(fake.argsOf('settings_set')[0]).toMatchObject({ download_limit: 64, proxy_password: null });
  });

  it('removes the stored password only when asked, keeping the login', async () => {
    const fake = installFake()
      .on('settings_state', ok(record({ proxy_login: 'anna', proxy_password_set: true })))
      .on('settings_set', ok(record({ proxy_login: 'anna' })));
    render(<SettingsDialog onClose={() => {}} />);
    await waitFor(() => expect(input('Пароль').placeholder).toBe('сохранён'));
    fireEvent.input(input('Пароль'), { target: { value: 'старый' } });
    fireEvent.click(input('Удалить сохранённый пароль'));
    expect(input('Пароль').disabled).toBe(true);
    expect(input('Пароль').value).toBe('');
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(fake.argsOf('settings_set')).toHaveLength(1));
    expect(fake.argsOf('settings_set')[0]).toMatchObject({ proxy_login: 'anna', proxy_password: '' });
    await waitFor(() => expect(screen.queryByLabelText('Удалить сохранённый пароль')).toBeNull());
    expect(input('Пароль').disabled).toBe(false);
  });

  it('shows the backend refusal as it came', async () => {
    const refusal = 'Адрес прокси-сервера должен иметь вид хост:порт, например proxy.local:3128';
    installFake().on('settings_state', ok(record())).on('settings_set', fail(refusal));
    render(<SettingsDialog onClose={() => {}} />);
    await waitFor(() => screen.getByRole('button', { name: 'Сохранить' }));
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(refusal));
  });

  it('saves the log into the folder the user picks', async () => {
    const fake = installFake()
      .on('settings_state', ok(record()))
      .onShell('pick', ok(['/home/u/Документы']))
      .on('save_log', ok({ path: '/home/u/Документы/korvel-журнал-2026-12-15.log' }));
    render(<SettingsDialog onClose={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: /Сохранить журнал/ }));
    await waitFor(() =>
      expect(screen.getByRole('status').textContent).toBe('Журнал сохранён: /home/u/Документы/korvel-журнал-2026-12-15.log'),
    );
    expect(fake.argsOf('save_log')).toEqual([{ path: '/home/u/Документы' }]);
    expect(fake.shellCalls[0].args).toMatchObject({ directory: true, multiple: false });
  });
});
