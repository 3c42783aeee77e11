import { act, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Answer } from '../backend';
import { deferred, fail, installFake, ok, type FakeBackend } from '../test/fake-backend';
import type { SafeItem, SafeListing } from '../types';
import { SafeTab } from './SafeTab';

const file = (id: number, name: string, size = 1536): SafeItem => ({
  id,
  kind: 'file',
  name,
  size,
  stored_size: size + 88,
  updated_at: '2024-05-01T10:00:00Z',
});
const folder = (id: number, name: string): SafeItem => ({ ...file(id, name, 0), kind: 'folder' });

const listing = (change: Partial<SafeListing> = {}): SafeListing => ({
  folder_id: 10,
  root_id: 10,
  path: [],
  items: [],
  ...change,
});

// A backend whose Safe is switched on and open, listing `folders` by id
// (null: the root).
function openSafe(folders: Record<string, SafeListing> = { root: listing() }): FakeBackend {
  return installFake()
    .on('safe_state', ok({ enabled: true, open: true }))
    .on('safe_list', (args) => ok(folders[args.folderId === null ? 'root' : String(args.folderId)]));
}

afterEach(() => {
  vi.useRealTimers();
});

describe('SafeTab views', () => {
  it('invites to switch the Safe on in the browser', async () => {
    const fake = installFake().on('safe_state', ok({ enabled: false, open: false }));
    render(<SafeTab />);
    await screen.findByText('«Сейф» с шифрованием');
    fireEvent.click(screen.getByRole('button', { name: 'Включить в браузере' }));
    await waitFor(() => expect(fake.argsOf('open_web')).toEqual([{ page: 'vault' }]));
  });

  it('shows a failed state request in place of everything else', async () => {
    installFake().on('safe_state', fail('Требуется вход'));
    render(<SafeTab />);
    expect((await screen.findByRole('alert')).textContent).toBe('Требуется вход');
    expect(screen.queryByText('«Сейф» закрыт')).toBeNull();
  });

  it('unlocks with the phrase and then shows the browser', async () => {
    let open = false;
    const fake = installFake()
      .on('safe_state', () => ok({ enabled: true, open }))
      .on('safe_unlock', (args) => {
        if (args.secret !== 'верная фраза') return fail('Фраза не подходит');
        open = true;
        return ok();
      })
      .on('safe_list', ok(listing()));
    render(<SafeTab />);
    const field = await screen.findByLabelText('Фраза для «Сейфа»');
    expect(field.getAttribute('type')).toBe('password');
    await waitFor(() => expect(document.activeElement).toBe(field));

    fireEvent.input(field, { target: { value: 'не та' } });
    fireEvent.click(screen.getByRole('button', { name: 'Открыть' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Фраза не подходит');

    fireEvent.input(field, { target: { value: 'верная фраза' } });
    fireEvent.click(screen.getByRole('button', { name: 'Открыть' }));
    await screen.findByText('Здесь пока пусто. Файлы зашифруются ещё на компьютере.');
    expect(fake.argsOf('safe_unlock').at(-1)).toEqual({ secret: 'верная фраза', recovery: false });
  });

  it('switching to the recovery key clears a half-typed phrase and shows a plain field', async () => {
    const fake = installFake()
      .on('safe_state', ok({ enabled: true, open: false }))
      .on('safe_unlock', fail('Ключ восстановления не подходит'));
    render(<SafeTab />);
    fireEvent.input(await screen.findByLabelText('Фраза для «Сейфа»'), { target: { value: 'полфразы' } });
    fireEvent.click(screen.getByRole('button', { name: 'Забыли фразу? Ключ восстановления' }));
    const field = screen.getByLabelText('Ключ восстановления') as HTMLInputElement;
    expect(field.value).toBe('');
    expect(field.getAttribute('type')).toBe('text');
    fireEvent.input(field, { target: { value: 'abcd efgh' } });
    fireEvent.click(screen.getByRole('button', { name: 'Открыть' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Ключ восстановления не подходит');
    expect(fake.argsOf('safe_unlock')).toEqual([{ secret: 'abcd efgh', recovery: true }]);
    fireEvent.click(screen.getByRole('button', { name: 'Открыть фразой' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByLabelText('Фраза для «Сейфа»')).toBeTruthy();
  });

  it('asks for the state every 30 seconds only while shown', async () => {
    vi.useFakeTimers();
    let open = true;
    const fake = installFake()
      .on('safe_state', () => ok({ enabled: true, open }))
      .on('safe_list', ok(listing()));
    const { unmount } = render(<SafeTab />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(fake.argsOf('safe_state')).toHaveLength(1);
    open = false;  // idle expiry in the backend
    await act(async () => {
      await vi.advanceTimersByTimeAsync(29_999);
    });
    expect(fake.argsOf('safe_state')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(fake.argsOf('safe_state')).toHaveLength(2);
    expect(screen.getByText('«Сейф» закрыт')).toBeTruthy();
    unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(120_000);
    });
    expect(fake.argsOf('safe_state')).toHaveLength(2);
  });
});

describe('SafeTab browser', () => {
  it('lists folders and files, walks in and back by the breadcrumbs', async () => {
    const fake = openSafe({
      root: listing({ items: [folder(11, 'Договоры'), file(12, 'паспорт.pdf', 1536)] }),
      '11': listing({ folder_id: 11, path: [{ id: 11, name: 'Договоры' }], items: [file(13, 'аренда.pdf', 15360)] }),
    });
    render(<SafeTab />);
    await screen.findByText('паспорт.pdf');
    expect(screen.getByText('· 1,5 КБ')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Договоры' }));
    await screen.findByText('аренда.pdf');
    expect(fake.argsOf('safe_list').at(-1)).toEqual({ folderId: 11 });
    const path = screen.getByRole('navigation', { name: 'Путь' });
    expect(path.textContent).toContain('Договоры');
    fireEvent.click(screen.getByRole('button', { name: 'Сейф' }));
    await screen.findByText('паспорт.pdf');
    expect(fake.argsOf('safe_list').at(-1)).toEqual({ folderId: null });
  });

  it('uploads the picked files into the listed folder and says how many', async () => {
    let items: SafeItem[] = [];
    const fake = installFake()
      .on('safe_state', ok({ enabled: true, open: true }))
      .on('safe_list', () => ok(listing({ items })))
      .onShell('pick', ok(['/home/u/a.txt', '/home/u/b.txt', '/home/u/c.txt']))
      .on('safe_upload', (args) => {
        items = (args.paths as string[]).map((p, i) => file(20 + i, p.split('/').pop()!));
        return ok(3);
      });
    render(<SafeTab />);
    await screen.findByText('Здесь пока пусто. Файлы зашифруются ещё на компьютере.');
    fireEvent.click(screen.getByRole('button', { name: 'Загрузить файлы' }));
    await screen.findByText('Зашифровано и загружено: 3');
    await screen.findByText('c.txt');
    expect(fake.shellCalls[0].args).toEqual({ title: 'Файлы для «Сейфа»', multiple: true, directory: false });
    expect(fake.argsOf('safe_upload')).toEqual([
      { folderId: 10, paths: ['/home/u/a.txt', '/home/u/b.txt', '/home/u/c.txt'] },
    ]);
  });

  it('offers upload and a new folder only once the folder the user is in is listed', async () => {
    const slow = deferred<Answer>();
    installFake()
      .on('safe_state', ok({ enabled: true, open: true }))
      .on('safe_list', (args) =>
        args.folderId === 11
          ? slow.promise
          : ok(listing({ items: [folder(11, 'Договоры')] })),
      );
    render(<SafeTab />);
    const upload = () => screen.getByRole('button', { name: 'Загрузить файлы' }) as HTMLButtonElement;
    const newFolder = () => screen.getByRole('button', { name: 'Папка' }) as HTMLButtonElement;
    await screen.findByText('Договоры');
    expect([upload().disabled, newFolder().disabled]).toEqual([false, false]);

    // Walking in: until its listing comes, the root's would take the upload.
    fireEvent.click(screen.getByRole('button', { name: 'Договоры' }));
    await waitFor(() => expect(upload().disabled).toBe(true));
    expect(newFolder().disabled).toBe(true);
    await act(async () => slow.resolve(ok(listing({ folder_id: 11, path: [{ id: 11, name: 'Договоры' }] }))));
    await waitFor(() => expect(upload().disabled).toBe(false));
    expect(newFolder().disabled).toBe(false);
  });

  it('downloads into the chosen folder; a cancelled picker changes nothing', async () => {
    let chosen: string[] = [];
    const fake = openSafe({ root: listing({ items: [file(12, 'отчёт.pdf', 5000)] }) })
      .onShell('pick', () => ok(chosen))
      .on('safe_download', ok('/home/u/Загрузки/отчёт.pdf'));
    render(<SafeTab />);
    await screen.findByText('отчёт.pdf');
    fireEvent.click(screen.getByRole('button', { name: 'Скачать на компьютер' }));
    await waitFor(() => expect(fake.shellCalls).toHaveLength(1));
    expect(fake.shellCalls[0].args).toEqual({ title: 'Куда сохранить «отчёт.pdf»', multiple: false, directory: true });
    expect(fake.argsOf('safe_download')).toEqual([]);

    chosen = ['/home/u/Загрузки'];
    fireEvent.click(screen.getByRole('button', { name: 'Скачать на компьютер' }));
    await screen.findByText('Сохранено: /home/u/Загрузки/отчёт.pdf');
    expect(fake.argsOf('safe_download')).toEqual([
      { nodeId: 12, name: 'отчёт.pdf', storedSize: 5088, folder: '/home/u/Загрузки' },
    ]);
  });

  it('creates a folder with the trimmed name and renames an item', async () => {
    const fake = openSafe({ root: listing({ items: [file(12, 'старое.txt')] }) });
    render(<SafeTab />);
    await screen.findByText('старое.txt');
    fireEvent.click(screen.getByRole('button', { name: 'Папка' }));
    fireEvent.input(screen.getByLabelText('Название папки'), { target: { value: '  Отчёт  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    await screen.findByText('Папка «Отчёт» создана');
    expect(fake.argsOf('safe_mkdir')).toEqual([{ folderId: 10, name: 'Отчёт' }]);
    expect(screen.queryByLabelText('Название папки')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Переименовать' }));
    const field = screen.getByLabelText('Новое имя') as HTMLInputElement;
    expect(field.value).toBe('старое.txt');
    fireEvent.input(field, { target: { value: 'новое.txt ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить' }));
    await screen.findByText('«старое.txt» теперь «новое.txt»');
    expect(fake.argsOf('safe_rename')).toEqual([{ folderId: 10, nodeId: 12, name: 'новое.txt' }]);
  });

  it('shows an operation error, but a locked Safe sends back to the unlock form', async () => {
    let open = true;
    installFake()
      .on('safe_state', () => ok({ enabled: true, open }))
      .on('safe_list', ok(listing()))
      .on('safe_mkdir', (args) => {
        if (args.name === 'есть') return fail('Здесь уже есть объект с таким именем');
        open = false;
        return fail('«Сейф» закрыт');
      });
    render(<SafeTab />);
    await screen.findByText('Здесь пока пусто. Файлы зашифруются ещё на компьютере.');
    fireEvent.click(screen.getByRole('button', { name: 'Папка' }));
    fireEvent.input(screen.getByLabelText('Название папки'), { target: { value: 'есть' } });
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Здесь уже есть объект с таким именем');

    fireEvent.click(screen.getByRole('button', { name: 'Папка' }));
    fireEvent.input(screen.getByLabelText('Название папки'), { target: { value: 'новая' } });
    fireEvent.click(screen.getByRole('button', { name: 'Создать' }));
    await screen.findByLabelText('Фраза для «Сейфа»');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('deletes through the confirmation dialog and lists the folder again after it closes', async () => {
    const fake = openSafe({ root: listing({ items: [file(12, 'лишнее.txt')] }) }).on(
      'safe_delete',
      ok({ id: 'c1', state: 'completed', required: ['password', 'email'], done: ['password', 'email'] }),
    );
    render(<SafeTab />);
    await screen.findByText('лишнее.txt');
    fireEvent.click(screen.getByRole('button', { name: 'Удалить' }));
    expect(screen.getByRole('heading', { name: 'Удалить на диске' })).toBeTruthy();
    await waitFor(() => expect(fake.argsOf('safe_delete')).toEqual([{ nodeIds: [12] }]));
    const listed = fake.argsOf('safe_list').length;
    fireEvent.click(await screen.findByRole('button', { name: 'Готово' }));
    await waitFor(() => expect(fake.argsOf('safe_list').length).toBe(listed + 1));
    expect(screen.queryByRole('heading', { name: 'Удалить на диске' })).toBeNull();
  });

  it('locks with the lock button', async () => {
    let open = true;
    const fake = installFake()
      .on('safe_state', () => ok({ enabled: true, open }))
      .on('safe_list', ok(listing()))
      .on('safe_lock', () => {
        open = false;
        return ok();
      });
    render(<SafeTab />);
    await screen.findByText('Здесь пока пусто. Файлы зашифруются ещё на компьютере.');
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    await screen.findByText('«Сейф» закрыт');
    expect(fake.argsOf('safe_lock')).toEqual([{}]);
  });
});
