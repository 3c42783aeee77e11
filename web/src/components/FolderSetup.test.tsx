import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fail, installFake, ok } from '../test/fake-backend';
import { FolderSetup } from './FolderSetup';

const startButton = () => screen.getByRole('button', { name: 'Начать синхронизацию' }) as HTMLButtonElement;

describe('FolderSetup', () => {
  it('offers the default folder and starts sync with it', async () => {
    const fake = installFake().on('default_folder', ok('/home/u/Korvel'));
    render(<FolderSetup />);
    expect(await screen.findByTitle('/home/u/Korvel')).toBeTruthy();
    fireEvent.click(startButton());
    await waitFor(() => expect(fake.argsOf('set_folder')).toEqual([{ folder: '/home/u/Korvel' }]));
    // The screen changes with the next status; until then the button stays off.
    await waitFor(() => expect(startButton().disabled).toBe(true));
  });

  it('replaces the folder with the one picked, and keeps it when the picker is cancelled', async () => {
    const fake = installFake().on('default_folder', ok('/home/u/Korvel')).onShell('pick', ok('/data/Диск'));
    render(<FolderSetup />);
    await screen.findByTitle('/home/u/Korvel');
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать другую папку' }));
    expect(await screen.findByTitle('/data/Диск')).toBeTruthy();
    expect(fake.shellCalls).toEqual([{ name: 'pick', args: { title: 'Папка для Korvel', multiple: false, directory: true } }]);
    fake.onShell('pick', ok(null));
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать другую папку' }));
    await waitFor(() => expect(fake.shellCalls).toHaveLength(2));
    expect(screen.getByTitle('/data/Диск')).toBeTruthy();
  });

  it('shows a failure and lets the user try again', async () => {
    installFake().on('default_folder', ok('/root/x')).on('set_folder', fail('Не удалось создать папку: Permission denied'));
    render(<FolderSetup />);
    await screen.findByTitle('/root/x');
    fireEvent.click(startButton());
    expect((await screen.findByRole('alert')).textContent).toBe('Не удалось создать папку: Permission denied');
    expect(startButton().disabled).toBe(false);
  });

  it('cannot start without a folder', () => {
    installFake().on('default_folder', () => new Promise(() => {}));
    render(<FolderSetup />);
    expect(startButton().disabled).toBe(true);
  });
});
