// An in-memory backend for looking at the page in a local preview:
// ?fake=<scenario> picks the starting status; the commands then behave
// roughly as the program's do. Never loaded inside the program.
// ?fake=safe-off shows the Safe not yet switched on; ?fake=backup-empty the
// backup tab with nothing chosen.
import type { Answer, Channel } from '../backend';
import type { Confirmation, StatusRecord, UpdateState } from '../types';
import { fakeBackup } from './fake-backup';
import { fakeSafe } from './fake-safe';

const base: StatusRecord = {
  state: 'idle',
  message: 'Всё синхронизировано',
  detail: '',
  last_sync: '14:32',
  folder: '/home/anna/Korvel',
  email: 'anna.sokolova@example.ru',
  name: 'Анна Соколова',
  server: 'https://drive.example.ru',
  pending: [],
  company: null,
};

const somePending = [
  { path: 'Договоры/2024', kind: 'folder' },
  { path: 'Отчёты/Квартальный отчёт за третий квартал 2024 года (итоговая версия).xlsx', kind: 'file' },
  { path: 'Фото/Отпуск/IMG_2041.jpg', kind: 'file' },
  { path: 'Счета/счёт-0142.pdf', kind: 'file' },
  { path: 'Файлы компании/Бухгалтерия/Сверка.docx', kind: 'file' },
];

const scenarios: Record<string, Partial<StatusRecord>> = {
  // A first start of a build without a drive address: the form asks for one.
  login: { state: 'login', message: '', email: null, name: null, folder: null, server: '' },
  code: { state: 'login', message: '', folder: null },
  relogin: { state: 'login', message: 'Устройство отключено. Войдите заново', folder: null },
  setup: { state: 'setup', message: '', folder: null },
  idle: {},
  company: { company: 'ООО «Северный ветер»' },
  syncing: { state: 'syncing', message: 'Синхронизация', detail: 'Загрузка: Отчёты/Годовой отчёт.pdf (42%)' },
  paused: { state: 'paused', message: 'Синхронизация на паузе' },
  offline: { state: 'offline', message: 'Нет связи с диском', detail: 'Не удалось подключиться к серверу' },
  error: { state: 'error', message: 'Ошибка синхронизации', detail: 'Папка /home/anna/Korvel недоступна' },
  warning: {
    state: 'warning',
    message: 'Изменено сразу 73 файлов',
    detail:
      'Синхронизация приостановлена. Если это не вы, отключите компьютер от сети: прежние версии файлов сохранены на диске. Если изменения ваши, нажмите «Продолжить».',
  },
  pending: { message: 'Есть удалённое на компьютере', pending: somePending, company: 'ООО «Северный ветер»' },
  dialog: { message: 'Есть удалённое на компьютере', pending: somePending },
  steps: { message: 'Есть удалённое на компьютере', pending: somePending },
  done: { message: 'Есть удалённое на компьютере', pending: somePending },
  failed: { message: 'Есть удалённое на компьютере', pending: somePending },
  update: {},
  'safe-off': {},
  'backup-empty': {},
};

const ok = (result: unknown = null): Answer => ({ ok: true, result });
const fail = (error: unknown): Answer => ({ ok: false, error });
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function fakeChannel(scenario: string): Channel {
  let status: StatusRecord = { ...base, ...(scenarios[scenario] ?? {}) };
  const update: UpdateState = {
    current: '0.4.1',
    available: scenario === 'update' ? '0.4.2' : null,
    ready: scenario === 'update',
    installing: false,
    error: '',
    manual: false,
  };
  let confirmation: Confirmation | null = null;
  let deliver: (event: string, payload: unknown) => void = () => {};

  const publish = (change: Partial<StatusRecord>) => {
    status = { ...status, ...change };
    deliver('status', status);
  };
  const finishCycle = () =>
    setTimeout(() => {
      if (status.state === 'syncing') {
        publish({
          state: 'idle',
          message: status.pending.length ? 'Есть удалённое на компьютере' : 'Всё синхронизировано',
          detail: '',
          last_sync: new Date().toTimeString().slice(0, 5),
        });
      }
    }, 1500);

  const safe = fakeSafe(scenario !== 'safe-off');
  const commands: Record<string, (args: Record<string, unknown>) => Promise<Answer> | Answer> = {
    ...safe,
    ...fakeBackup(scenario !== 'backup-empty', () => deliver),
    async safe_delete(args) {
      const removed = await safe.safe_delete(args);
      return removed.ok ? commands.delete_remote(args) : removed;
    },
    state: () => ok(status),
    async login(args) {
      await pause(500);
      if (args.totp === null) return fail('need_totp');
      if (args.totp === '000000') return fail('Неверный код');
      publish({ state: 'setup', message: '', email: String(args.email), folder: null });
      return ok();
    },
    logout: () => {
      publish({ state: 'login', message: '', folder: null, pending: [] });
      return ok();
    },
    default_folder: () => ok('/home/anna/Документы/Работа/Проекты 2024/Общая папка отдела/Korvel'),
    async set_folder(args) {
      await pause(400);
      publish({ state: 'syncing', message: 'Синхронизация', detail: '', folder: String(args.folder) });
      finishCycle();
      return ok();
    },
    pause(args) {
      if (args.paused) publish({ state: 'paused', message: 'Синхронизация на паузе', detail: '' });
      else {
        publish({ state: 'syncing', message: 'Синхронизация', detail: '' });
        finishCycle();
      }
      return ok();
    },
    sync_now() {
      publish({ state: 'syncing', message: 'Синхронизация', detail: '' });
      finishCycle();
      return ok();
    },
    allow_mass_change() {
      publish({ state: 'syncing', message: 'Синхронизация', detail: '' });
      finishCycle();
      return ok();
    },
    restore(args) {
      const paths = args.paths as string[];
      publish({ pending: status.pending.filter((item) => !paths.includes(item.path)) });
      return ok();
    },
    async delete_remote() {
      await pause(scenario === 'dialog' ? 60_000 : 300);
      confirmation = { id: 'c-17', state: 'pending', required: ['password', 'email'], done: [] };
      return ok(confirmation);
    },
    async submit_factor(args) {
      await pause(300);
      if (!confirmation) return fail('Запрос не найден');
      if (args.code === 'bad') return fail('Неверный код');
      if (args.code === 'stop') {
        confirmation = { ...confirmation, state: 'failed', failure: 'слишком много попыток' };
        return ok(confirmation);
      }
      const done = [...confirmation.done, String(args.factor)];
      const finished = confirmation.required.every((f) => done.includes(f));
      confirmation = { ...confirmation, done, state: finished ? 'completed' : 'pending' };
      return ok(confirmation);
    },
    cancel_confirmation: () => ok(),
    open_folder: () => ok(),
    open_web: () => ok(),
    update_state: () => ok(update),
    async install_update() {
      deliver('update', { ...update, installing: true });
      await pause(1500);
      deliver('update', { ...update, installing: false });
      return fail('Не удалось проверить подпись обновления');
    },
  };

  return {
    async call(command, args) {
      const handler = commands[command];
      return handler ? handler(args) : fail(`Неизвестная команда ${command}`);
    },
    async shell(name) {
      if (name === 'pick') return ok('/home/anna/Документы/Рабочая папка Korvel');
      return ok();
    },
    async listen(next) {
      deliver = next;
      setTimeout(() => walkThrough(scenario), 300);
    },
  };
}

// Drives the page to a state that only clicks reach (an open dialog, a later
// step), so a screenshot can show it.
async function walkThrough(scenario: string) {
  const click = (text: string) => {
    const button = [...document.querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === text || b.getAttribute('aria-label') === text,
    );
    button?.click();
  };
  const type = (value: string) => {
    const input = document.querySelector<HTMLInputElement>('.dialog input');
    if (!input) return;
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const submit = () => document.querySelector<HTMLFormElement>('.dialog form')?.requestSubmit();
  if (scenario === 'code') {
    for (const [label, value] of [
      ['Почта', 'anna.sokolova@example.ru'],
      ['Пароль', 'secret'],
    ]) {
      const input = [...document.querySelectorAll('label')].find((l) => l.textContent === label)?.control as HTMLInputElement;
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    await pause(50);
    click('Войти');
    return;
  }
  if (!['dialog', 'steps', 'done', 'failed'].includes(scenario)) return;
  click(scenario === 'dialog' ? 'Удалить на диске' : 'Удалить всё на диске');
  if (scenario === 'dialog') return;
  await pause(500);
  type(scenario === 'failed' ? 'stop' : 'secret');
  await pause(50);
  submit();
  if (scenario === 'steps' || scenario === 'failed') return;
  await pause(500);
  type('482913');
  await pause(50);
  submit();
}
