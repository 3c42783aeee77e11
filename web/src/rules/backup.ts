// The backup tab's records and display rules.
import { formatSize, plural } from './format';

export interface SourceView {
  id: number;
  path: string;
  name: string;
  kind: 'folder' | '1c' | string;
  every_hours: number;
  remote_id: number | null;
  last_ok: string | null;
  files: number;
  bytes: number;
  gone: number;
  state: string;
  message: string;
}

export interface BackupOverview {
  device: string;
  sources: SourceView[];
  detail: string;
}

export interface BackupSuggestions {
  folders: { title: string; path: string }[];
  bases: { name: string; path: string; size: number | null }[];
}

export type SourceIcon = 'clock' | 'sync' | 'check' | 'cloud-off' | 'alert';
export type SourceTone = 'neutral' | 'accent' | 'green' | 'yellow' | 'red';

export interface SourceLook {
  icon: SourceIcon;
  tone: SourceTone;
  title: string;
  spinning: boolean;
  // Red text as well as a red icon.
  redText: boolean;
}

// Icon, tone and title of a source's state.
export function sourceLook(source: Pick<SourceView, 'state' | 'kind'>): SourceLook {
  const look = (icon: SourceIcon, tone: SourceTone, title: string): SourceLook => ({
    icon,
    tone,
    title,
    spinning: false,
    redText: false,
  });
  switch (source.state) {
    case 'running':
      return { ...look('sync', 'accent', 'Копируется'), spinning: true };
    case 'ok':
      return look('check', 'green', 'Копия сделана');
    case 'busy':
      return look('clock', 'yellow', source.kind === '1c' ? 'Ждёт выхода из 1С' : 'Часть файлов занята');
    case 'offline':
      return look('cloud-off', 'yellow', 'Нет связи с диском');
    case 'error':
      return { ...look('alert', 'red', 'Не всё скопировано'), redText: true };
    case 'warning':
      return { ...look('alert', 'red', 'Копия приостановлена'), redText: true };
    default:
      return look('clock', 'neutral', 'Ждёт первой копии');
  }
}

// The state line: the progress text while a run uploads, else the title and,
// when there was a good copy, the muted " · последняя …".
export function stateLine(source: SourceView, detail: string): { text: string; last: string | null } {
  if (source.state === 'running' && detail) return { text: detail, last: null };
  const last = source.last_ok && source.state !== 'running' ? ` · последняя ${source.last_ok}` : null;
  return { text: sourceLook(source).title, last };
}

// "В копии 3 файла, 1,5 КБ", with the files kept for the deleted ones.
export function filesLine(source: Pick<SourceView, 'files' | 'bytes' | 'gone'>): string {
  const word = plural(source.files, 'файл', 'файла', 'файлов');
  let line = `В копии ${source.files} ${word}, ${formatSize(source.bytes)}`;
  if (source.gone > 0) line += ` · удалено на компьютере, но сохранено на диске: ${source.gone}`;
  return line;
}

export const SCHEDULES: { hours: number; title: string }[] = [
  { hours: 1, title: 'Каждый час' },
  { hours: 4, title: 'Раз в 4 часа' },
  { hours: 24, title: 'Раз в сутки' },
];

// Suggestions whose path is not already a source, letter case ignored.
export function notAdded<T extends { path: string }>(items: T[], sources: SourceView[]): T[] {
  const taken = new Set(sources.map((s) => s.path.toLowerCase()));
  return items.filter((item) => !taken.has(item.path.toLowerCase()));
}

export function footnote(device: string): string {
  return (
    'Копия только добавляет: удаление на компьютере не удаляет файлы на диске, а прежние версии хранятся 30 дней. ' +
    `На диске копия лежит в папке «Резервные копии компьютеров / ${device}».`
  );
}
