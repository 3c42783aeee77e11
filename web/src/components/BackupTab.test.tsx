import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import type { BackupOverview, BackupSuggestions, SourceView } from '../rules/backup';
import { deferred, fail, installFake, ok } from '../test/fake-backend';
import { sourceView } from '../test/records';
import { BackupTab } from './BackupTab';

// A source with one good copy behind it.
function source(change: Partial<SourceView> = {}): SourceView {
  return sourceView({ remote_id: 12, last_ok: 'сегодня в 09:05', files: 3, bytes: 1536, state: 'ok', ...change });
}

function overview(sources: SourceView[], detail = '', device = 'OFFICE-PC'): BackupOverview {
  return { device, sources, detail };
}

const suggestions: BackupSuggestions = {
  folders: [
    { title: 'Документы', path: '/home/u/ДОКУМЕНТЫ' },
    { title: 'Изображения', path: '/home/u/Изображения' },
  ],
  bases: [
    { name: 'Торговля', path: '/srv/trade', size: 2 * 1048576 },
    { name: 'Склад', path: '/srv/stock', size: null },
  ],
};

describe('BackupTab', () => {
  it('draws nothing until the first record, then follows events', async () => {
    const answer = deferred<{ ok: true; result: unknown }>();
    const fake = installFake().on('backup_state', () => answer.promise);
    const { container } = render(<BackupTab />);
    expect(container.textContent).toBe('');
    act(() => fake.emit('backup', overview([source()])));
    expect(screen.getByText('Копия сделана')).toBeTruthy();
    act(() => fake.emit('backup', overview([source({ state: 'running' })], 'Документы: Отчёт.xlsx (3 из 10), 42%')));
    expect(screen.getByText('Документы: Отчёт.xlsx (3 из 10), 42%')).toBeTruthy();
    expect((screen.getByRole('button', { name: /Сейчас/ }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('without sources shows the intro and the footnote with the device', async () => {
    installFake().on('backup_state', ok(overview([], '', 'HOME-PC')));
    render(<BackupTab />);
    await screen.findByText('Резервная копия компьютера');
    expect(screen.getByRole('button', { name: 'Выбрать, что копировать' })).toBeTruthy();
    expect(screen.getByText(/Резервные копии компьютеров \/ HOME-PC/)).toBeTruthy();
  });

  it('shows a card per source with its totals, message and last copy', async () => {
    installFake().on(
      'backup_state',
      ok(
        overview([
          source({ gone: 2 }),
          source({ id: 2, name: 'Бух', kind: '1c', path: '/srv/buh', state: 'busy', message: 'База открыта в 1С.', files: 1, bytes: 10 }),
        ]),
      ),
    );
    render(<BackupTab />);
    await screen.findByText('Бух');
    expect(screen.getByText('В копии 3 файла, 1,5 КБ · удалено на компьютере, но сохранено на диске: 2')).toBeTruthy();
    expect(screen.getAllByText('· последняя сегодня в 09:05')).toHaveLength(2);
    expect(screen.getByText('Ждёт выхода из 1С')).toBeTruthy();
    expect(screen.getByText('База открыта в 1С.')).toBeTruthy();
    expect(screen.getByText('В копии 1 файл, 10 Б')).toBeTruthy();
  });

  it('steers a source with its buttons and the schedule, ignoring their errors', async () => {
    const fake = installFake()
      .on('backup_state', ok(overview([source({ id: 7 })])))
      .on('backup_open', fail('Папка не найдена'));
    render(<BackupTab />);
    await screen.findByText('Копия сделана');
    fireEvent.click(screen.getByTitle('Скопировать сейчас'));
    fireEvent.click(screen.getByRole('button', { name: 'Копия на диске' }));
    fireEvent.click(screen.getByRole('button', { name: 'Папка на компьютере' }));
    fireEvent.change(screen.getByRole('combobox', { name: 'Как часто копировать' }), { target: { value: '24' } });
    fireEvent.click(screen.getByRole('button', { name: /Копировать всё/ }));
    await waitFor(() =>
      expect(fake.calls.filter((c) => c.command !== 'backup_state')).toEqual([
        { command: 'backup_run', args: { id: 7 } },
        { command: 'backup_open', args: { id: 7, remote: true } },
        { command: 'backup_open', args: { id: 7, remote: false } },
        { command: 'backup_every', args: { id: 7, hours: 24 } },
        { command: 'backup_run', args: { id: null } },
      ]),
    );
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a stopped source offers to go on', async () => {
    const fake = installFake().on('backup_state', ok(overview([source({ id: 4, state: 'warning', message: 'Изменено сразу 50 файлов.' })])));
    render(<BackupTab />);
    fireEvent.click(await screen.findByRole('button', { name: 'Это мои изменения, продолжить' }));
    expect(screen.getByText('Копия приостановлена')).toBeTruthy();
    await waitFor(() => expect(fake.argsOf('backup_allow')).toEqual([{ id: 4 }]));
  });

  it('removes a source after asking, and the card leaves with the next event', async () => {
    const fake = installFake().on('backup_state', ok(overview([source({ id: 3 })])));
    render(<BackupTab />);
    fireEvent.click(await screen.findByRole('button', { name: 'Убрать из копии' }));
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Больше не копировать «Документы»?')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Отмена' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Убрать из копии' }));
    fireEvent.click(screen.getByRole('button', { name: 'Не копировать' }));
    await waitFor(() => expect(fake.argsOf('backup_remove')).toEqual([{ id: 3 }]));
    act(() => fake.emit('backup', overview([])));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Резервная копия компьютера')).toBeTruthy();
  });

  it('the add dialog offers what is not copied yet and adds a choice', async () => {
    const fake = installFake()
      .on('backup_state', ok(overview([source({ path: '/home/u/Документы' })])))
      .on('backup_suggestions', ok(suggestions));
    render(<BackupTab />);
    fireEvent.click(await screen.findByRole('button', { name: /Добавить папку/ }));
    const dialog = screen.getByRole('dialog');
    await within(dialog).findByText('Изображения');
    expect(within(dialog).queryByText('Документы')).toBeNull();
    expect(within(dialog).getByText('Базы 1С на этом компьютере')).toBeTruthy();
    expect(within(dialog).getByText('2 МБ · /srv/trade')).toBeTruthy();
    expect(within(dialog).getByText('файл базы не найден · /srv/stock')).toBeTruthy();
    fireEvent.click(within(dialog).getByText('Торговля'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(fake.argsOf('backup_add')).toEqual([{ path: '/srv/trade', kind: '1c', name: 'Торговля' }]);
  });

  it('the add dialog waits for suggestions, shows a refusal and keeps open', async () => {
    const answer = deferred<{ ok: true; result: unknown }>();
    const fake = installFake()
      .on('backup_state', ok(overview([])))
      .on('backup_suggestions', () => answer.promise)
      .on('backup_add', fail('Пересекается с папкой «Документы», она уже копируется'));
    render(<BackupTab />);
    fireEvent.click(await screen.findByRole('button', { name: /Выбрать, что копировать/ }));
    expect(screen.getByText('Ищем папки и базы 1С…')).toBeTruthy();
    await act(async () => answer.resolve({ ok: true, result: suggestions }));
    fireEvent.click(await screen.findByText('Изображения'));
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Пересекается с папкой «Документы», она уже копируется');
    expect(fake.argsOf('backup_add')).toEqual([{ path: '/home/u/Изображения', kind: 'folder', name: 'Изображения' }]);
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('another folder comes from the chooser and is added without a name', async () => {
    const fake = installFake()
      .on('backup_state', ok(overview([])))
      .on('backup_suggestions', ok({ folders: [], bases: [] }))
      .onShell('pick', ok('/data/Проекты'));
    render(<BackupTab />);
    fireEvent.click(await screen.findByRole('button', { name: /Выбрать, что копировать/ }));
    fireEvent.click(screen.getByRole('button', { name: /Другая папка/ }));
    await waitFor(() => expect(fake.argsOf('backup_add')).toEqual([{ path: '/data/Проекты', kind: 'folder', name: null }]));
    expect(fake.shellCalls).toEqual([
      { name: 'pick', args: { title: 'Папка для резервной копии', multiple: false, directory: true } },
    ]);
    expect(screen.queryByText('Базы 1С на этом компьютере')).toBeNull();
  });
});
