import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { SourceView } from '../rules/backup';
import { deferred, fail, installFake, ok } from '../test/fake-backend';
import { sourceView } from '../test/records';
import { SourceCard } from './SourceCard';

function source(change: Partial<SourceView> = {}): SourceView {
  return sourceView({ id: 4, name: 'Бухгалтерия', remote_id: 12, state: 'ok', ...change });
}

function restoreButton() {
  return screen.getByRole('button', { name: /Восстановить/ }) as HTMLButtonElement;
}

describe('SourceCard restore', () => {
  it('picks a folder, shows the progress of its own source and then the summary', async () => {
    const answer = deferred<{ ok: true; result: unknown }>();
    const fake = installFake()
      .onShell('pick', ok(['/home/u/Восстановленное']))
      .on('backup_restore', () => answer.promise);
    render(<SourceCard source={source()} detail="" />);
    fireEvent.click(restoreButton());
    await waitFor(() =>
      expect(fake.argsOf('backup_restore')).toEqual([{ id: 4, folder: '/home/u/Восстановленное' }]),
    );
    expect(fake.shellCalls[0].args).toMatchObject({
      title: 'Куда восстановить копию',
      directory: true,
      multiple: false,
    });
    expect(restoreButton().disabled).toBe(true);
    act(() => fake.emit('restore', { id: 4, state: 'running', text: 'Восстановление: 1Cv8.1CD (2 из 3), 40%' }));
    act(() => fake.emit('restore', { id: 5, state: 'running', text: 'Восстановление: чужой.txt (1 из 1), 0%' }));
    expect(screen.getByRole('status').textContent).toBe('Восстановление: 1Cv8.1CD (2 из 3), 40%');
    act(() => answer.resolve({ ok: true, result: 'Восстановлено файлов: 3' }));
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Восстановлено файлов: 3'));
    expect(restoreButton().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Скрыть' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('follows a restore it did not start, as after the page was loaded again', async () => {
    const fake = installFake();
    render(<SourceCard source={source()} detail="" />);
    act(() => fake.emit('restore', { id: 4, state: 'running', text: 'Восстановление: отчёт.xlsx (5 из 9), 60%' }));
    expect(screen.getByRole('status').textContent).toBe('Восстановление: отчёт.xlsx (5 из 9), 60%');
    expect(restoreButton().disabled).toBe(true);
    act(() => fake.emit('restore', { id: 4, state: 'done', text: 'Восстановлено файлов: 9' }));
    expect(screen.getByRole('status').textContent).toBe('Восстановлено файлов: 9');
    expect(restoreButton().disabled).toBe(false);
    expect(fake.argsOf('backup_restore')).toEqual([]);
  });

  it('shows the refusal as it came', async () => {
    const refusal =
      'Нельзя восстановить копию в саму папку «Бухгалтерия»: в ней есть файлы. Выберите пустую или другую папку';
    installFake().onShell('pick', ok(['/srv/buh'])).on('backup_restore', fail(refusal));
    render(<SourceCard source={source()} detail="" />);
    fireEvent.click(restoreButton());
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe(refusal));
  });

  it('does nothing when the chooser is closed, and cannot start without a copy on the drive', async () => {
    const fake = installFake().onShell('pick', ok(null));
    const { rerender } = render(<SourceCard source={source()} detail="" />);
    fireEvent.click(restoreButton());
    await waitFor(() => expect(fake.shellCalls.length).toBe(1));
    expect(fake.argsOf('backup_restore')).toEqual([]);
    expect(screen.queryByRole('status')).toBeNull();
    rerender(<SourceCard source={source({ remote_id: null })} detail="" />);
    expect(restoreButton().disabled).toBe(true);
  });
});
