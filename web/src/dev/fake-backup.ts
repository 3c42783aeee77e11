// Backup of the local preview: sources in memory, a run that takes a moment.
import type { Answer } from '../backend';
import type { BackupOverview, SourceView } from '../rules/backup';

type Handler = (args: Record<string, unknown>) => Promise<Answer> | Answer;

const ok = (result: unknown = null): Answer => ({ ok: true, result });

export function fakeBackup(withSources: boolean, deliver: () => (event: string, payload: unknown) => void) {
  let next = 3;
  const source = (id: number, path: string, name: string, kind: string, change: Partial<SourceView>): SourceView => ({
    id,
    path,
    name,
    kind,
    every_hours: kind === '1c' ? 24 : 1,
    remote_id: null,
    last_ok: null,
    files: 0,
    bytes: 0,
    gone: 0,
    state: 'waiting',
    message: '',
    ...change,
  });
  const overview: BackupOverview = {
    device: 'ANNA-PC',
    detail: '',
    sources: withSources
      ? [
          source(1, '/home/anna/Документы', 'Документы', 'folder', {
            remote_id: 5,
            last_ok: 'сегодня в 09:05',
            files: 1204,
            bytes: 3_450_000_000,
            state: 'ok',
          }),
          source(2, '/srv/1c/trade', 'Торговля', '1c', {
            state: 'busy',
            message: 'В базе работают. Скопируем, когда из неё выйдут',
          }),
        ]
      : [],
  };
  const publish = () => deliver()('backup', { ...overview, sources: [...overview.sources] });
  const run = (ids: number[]) => {
    for (const s of overview.sources) if (ids.includes(s.id)) s.state = 'running';
    publish();
    setTimeout(() => {
      for (const s of overview.sources) {
        if (s.state !== 'running') continue;
        Object.assign(s, { state: 'ok', last_ok: 'сегодня в 14:32', files: s.files || 12, bytes: s.bytes || 80_000 });
      }
      publish();
    }, 1500);
  };

  const handlers: Record<string, Handler> = {
    backup_state: () => ok(overview),
    backup_suggestions: () =>
      ok({
        folders: [
          { title: 'Документы', path: '/home/anna/Документы' },
          { title: 'Рабочий стол', path: '/home/anna/Рабочий стол' },
          { title: 'Изображения', path: '/home/anna/Изображения' },
        ],
        bases: [{ name: 'Торговля', path: '/srv/1c/trade', size: 734_003_200 }],
      }),
    backup_add(args) {
      const path = String(args.path);
      const id = next++;
      const name = args.name ? String(args.name) : (path.split('/').pop() ?? path);
      overview.sources.push(source(id, path, name, String(args.kind), {}));
      run([id]);
      return ok();
    },
    backup_remove(args) {
      overview.sources = overview.sources.filter((s) => s.id !== args.id);
      publish();
      return ok();
    },
    backup_every(args) {
      const found = overview.sources.find((s) => s.id === args.id);
      if (found) found.every_hours = Number(args.hours);
      publish();
      return ok();
    },
    backup_run(args) {
      run(args.id === null ? overview.sources.map((s) => s.id) : [Number(args.id)]);
      return ok();
    },
    backup_allow(args) {
      run([Number(args.id)]);
      return ok();
    },
    backup_open: () => ok(),
  };
  return handlers;
}
